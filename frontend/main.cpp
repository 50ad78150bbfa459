// tarnel: mixes sound files. Everything but the entry point lives in the
// front-end library, so that tests can run the engine with effects of
// their own.
#include "frontend.h"

int main(int argc, char **argv)
{
    return tarnel_main(argc, argv);
}
