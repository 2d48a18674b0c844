/*
 * Hands the command line to the start-up code and returns its exit status to the system.
 */
#include "lib.hpp"

int main(int argc, char** argv) { return ostrel::run(argc, argv); }
