/* A DLL that is built into a folder of its own, where the loader does not
   look for it: the program that imports it cannot start. */
__declspec(dllexport) int QuorvaneAbsentValue(void)
{
    return 1;
}
