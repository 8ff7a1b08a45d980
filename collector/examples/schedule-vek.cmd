@echo off
rem Schedules the night's run of vek at five past midnight, every day.
rem vek reads vek.cfg from the folder it starts in, so the task starts in
rem the folder that holds it (here C:\VEK, where the programs are too).
rem Run this once from a command prompt; "schtasks /Query /TN VEK" shows
rem the task, "schtasks /Delete /TN VEK" removes it.
schtasks /Create /TN VEK /SC DAILY /ST 00:05 /TR "cmd /c cd /d C:\VEK && C:\VEK\vek.exe -DP > C:\VEK\last-night.txt"
