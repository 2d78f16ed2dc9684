/*
 * Hands the arguments after the program name to CServiceProgram and exits with its result.
 */
#include "service/ServiceProgram.h"

#include <iostream>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  CServiceProgram program(std::cout, std::cerr);
  return program.Run(args);
}
