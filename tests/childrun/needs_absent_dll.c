/* A program the loader cannot start: the DLL it imports is not where the
   loader looks. Were it started, it would print. */
#include <stdio.h>

__declspec(dllimport) int QuorvaneAbsentValue(void);

int main(void)
{
    printf("started, against expectation: %d\n", QuorvaneAbsentValue());
    return 0;
}
