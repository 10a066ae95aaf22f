// The command line of the native benchmark programs: a walk over their "--name value" and "--flag"
// words, whole-number values, and the usage message that ends the program with status 2.
#pragma once
#include <cstdlib>
#include <iostream>
#include <string>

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
