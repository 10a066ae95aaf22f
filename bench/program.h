// How the native benchmark programs are driven: their command line (a walk over "--name value" and
// "--flag" words, whole-number values, the usage message that ends the program with status 2) and
// the loop that answers their commands on stdin with one JSON line each.
#pragma once
#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>

#include "error_json.h"

struct CommandLine {
  const char* program;
  const char* usage;  // what follows "usage: "

  // Prints "<program>: <problem>" and the usage line to stderr, then exits with status 2.
  [[noreturn]] void Fail(const std::string& problem) const {
    std::cerr << program << ": " << problem << "\n"
              << "usage: " << usage << "\n";
    std::exit(2);
  }

  // A whole number from 0 up; `what` names it in the message otherwise.
  long Count(const std::string& text, const char* what) const {
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 0) Fail(std::string("bad ") + what + ": " + text);
    return value;
  }

  // Calls take(word, next) for each word after the program's name; next() gives the word after it
  // (a value). take returns false for a word it does not know, which ends the program.
  template <typename Take>
  void Walk(int argc, char** argv, Take take) const {
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) Fail("missing value after " + arg);
        return argv[++i];
      };
      if (!take(arg, next)) Fail("unknown argument " + arg);
    }
  }
};

// Reads commands from stdin, one per line, until "quit" or the end of the input, and writes one line
// for each: what answer(verb, rest of the line, line) returns, or the error JSON of what it throws.
template <typename Answer>
void ServeCommands(Answer answer) {
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream command(line);
    std::string verb;
    command >> verb;
    if (verb == "quit") break;
    try {
      std::cout << answer(verb, command, line) << std::endl;
    } catch (const std::exception& e) {
      std::cout << ErrorJson(e.what()) << std::endl;
    }
  }
}
