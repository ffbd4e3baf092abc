/*
 * Passes the arguments to hdrpatch_main and returns its status.
 */
#include "tarnel/hdrpatch/hdrpatch.h"

int main(int argc, char** argv) { return hdrpatch_main(argc, argv); }
