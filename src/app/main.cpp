/*
 * Runs the program and hands its exit status back as the process's own.
 */
#include "app/program.h"

int main(int argc, char** argv) {
  return kiv::RunKivServer(argc, argv);
}
