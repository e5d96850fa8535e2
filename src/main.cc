/*
 * Program entry point: tarn::proxy::Main does the work and supplies the exit status.
 */
#include "proxy/startup.h"

int main(int argc, char** argv) { return tarn::proxy::Main(argc, argv); }
