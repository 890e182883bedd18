// plyth start-up: SDL's main is handled here, so the arguments (UTF-8 on this system) go
// straight to the program.
#define SDL_MAIN_HANDLED
#include <SDL.h>

#include "plyth.h"

int SDL_main(int argc, char* argv[])
{
    return plyth_main(argc, argv);
}

int main(int argc, char* argv[])
{
    SDL_SetMainReady();
    return SDL_main(argc, argv);
}
