#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The process's standard streams, as the program uses them: every message is
// written whole and unbuffered, and input is read in raw chunks so that what
// one read does not take stays for the next.
class Console {
 public:
  Console();
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Writes one message to standard output; failures are ignored.
  void write(std::string_view message);
  // Writes one message to standard error; failures are ignored.
  void writeError(std::string_view message);
  // One read from standard input into `buffer`. Returns the number of bytes
  // delivered; 0 stands for the end of input or a read error.
  std::size_t read(std::span<char> buffer);

 private:
  struct State;  // what a platform keeps per process, e.g. pending console text
  std::unique_ptr<State> state_;
};

// The command line's arguments as UTF-8, the program path first.
std::vector<std::string> commandLineArguments(int argc, char** argv);
