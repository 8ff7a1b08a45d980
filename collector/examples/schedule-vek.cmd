@echo off
rem Schedules the night's run of vek at five past midnight, every day, as
rem vek-task.xml beside this file defines it: as SYSTEM whether anyone is
rem logged on or not, a missed night run when the machine is next on, not
rem stopped on battery, the bundled command.exe as COMSPEC, and both output
rem streams appended to C:\VEK\last-night.txt. vek reads vek.cfg from the
rem folder it starts in, C:\VEK in vek-task.xml; edit it if yours differs.
rem A run still going after two hours is stopped (ExecutionTimeLimit).
rem Run this from a command prompt started as administrator; run again, it
rem replaces the task (/F). "schtasks /Query /TN VEK" shows the task,
rem "schtasks /Delete /TN VEK /F" removes it.
schtasks /Create /TN VEK /XML "%~dp0vek-task.xml" /F
