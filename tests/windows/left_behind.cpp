// The DLL that never_loads.exe needs, built into a folder of its own.
__declspec(dllexport) int left_behind() {
    return 1;
}
