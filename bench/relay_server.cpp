// The fake relay of the tests as a process of its own, driven by one
// command a line on standard input and answering one line on standard
// output, for the benchmarks that measure their own memory: the relay keeps
// copies of what it receives, which would otherwise count as theirs.
//
//   machine IDENTITY CONTENT MACHINE BOX   registers a machine      -> ok
//   token MACHINE                          a bearer token for it     -> the token
//   file IDENTITY ID PATH                  stores PATH's bytes as a file -> ok
//   forget                                 drops the recorded requests -> ok
//
// Its first line is the relay's URL; it ends at the end of its input.
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "support/fake_relay.hpp"

int main() {
  tavrin_test::FakeRelay relay;
  std::cout << relay.url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    if (op == "machine") {
      std::string identity, content, machine, box;
      in >> identity >> content >> machine >> box;
      relay.add_machine(identity, content, machine, box);
      std::cout << "ok" << std::endl;
    } else if (op == "token") {
      std::string machine;
      in >> machine;
      std::cout << relay.issue_token(machine) << std::endl;
    } else if (op == "file") {
      std::string identity, id, path;
      in >> identity >> id >> path;
      std::ifstream file(path, std::ios::binary);
      relay.put_file(identity, id, std::string(std::istreambuf_iterator<char>(file), {}));
      std::cout << "ok" << std::endl;
    } else if (op == "forget") {
      relay.clear_requests();
      std::cout << "ok" << std::endl;
    } else {
      std::cout << "unknown command " << op << std::endl;
    }
  }
  return 0;
}
