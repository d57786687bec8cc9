#include "flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

struct FlagsCase {
  Args arguments;
  Args positional;  // expected when the run goes on
  int status;       // expected when it ends; -1 when it goes on
  std::string errorOutput;
};

TEST(Flags, Table) {
  const std::string usage = "Usage of ./tq:\n";
  const FlagsCase cases[] = {
      {{}, {}, -1, ""},
      {{"a.cpp"}, {"a.cpp"}, -1, ""},
      {{"a.cpp", "b.cpp"}, {"a.cpp", "b.cpp"}, -1, ""},
      {{""}, {""}, -1, ""},
      {{"-"}, {"-"}, -1, ""},
      {{"-", "-x"}, {"-", "-x"}, -1, ""},
      {{"a.cpp", "-x"}, {"a.cpp", "-x"}, -1, ""},
      {{"--", "-a.cpp"}, {"-a.cpp"}, -1, ""},
      {{"--", "--"}, {"--"}, -1, ""},
      {{"--"}, {}, -1, ""},
      {{"-h"}, {}, 0, usage},
      {{"--h"}, {}, 0, usage},
      {{"-help"}, {}, 0, usage},
      {{"--help=no"}, {}, 0, usage},
      {{"-h="}, {}, 0, usage},
      {{"-h", "-x"}, {}, 0, usage},
      {{"-x"}, {}, 2, "flag provided but not defined: -x\n" + usage},
      {{"--verbose=1"}, {}, 2, "flag provided but not defined: -verbose\n" + usage},
      {{"-a=b=c"}, {}, 2, "flag provided but not defined: -a\n" + usage},
      {{"-x", "-h"}, {}, 2, "flag provided but not defined: -x\n" + usage},
      {{"-helpme"}, {}, 2, "flag provided but not defined: -helpme\n" + usage},
      {{"-H"}, {}, 2, "flag provided but not defined: -H\n" + usage},
      {{"---x"}, {}, 2, "bad flag syntax: ---x\n" + usage},
      {{"---"}, {}, 2, "bad flag syntax: ---\n" + usage},
      {{"-=x"}, {}, 2, "bad flag syntax: -=x\n" + usage},
      {{"--="}, {}, 2, "bad flag syntax: --=\n" + usage},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.arguments) label += "[" + a + "]";
    SCOPED_TRACE(label);
    const auto parsed = parseFlags("./tq", c.arguments);
    if (c.status < 0) {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(*parsed, c.positional);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().status, c.status);
      EXPECT_EQ(parsed.error().errorOutput, c.errorOutput);
    }
  }
}

}  // namespace
