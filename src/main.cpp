/*
 * Program entry point: tarnwick::proxy::Main does the work and supplies the exit status.
 */
#include "proxy/startup.h"

int main(int argc, char** argv) { return tarnwick::proxy::Main(argc, argv); }
