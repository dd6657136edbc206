// Inputs found by fuzz/windows_path_fuzz.cpp, kept as regular cases.
#include <gtest/gtest.h>

#include "service/windows_path.hpp"

namespace skerrow {
namespace {

// A UNC path whose server part is "?": its parent used to be rebuilt as "\\?\a", which reads as a
// verbatim path and so lost a component instead of the last one.
TEST(WindowsPathFuzzFindings, ParentOfAShareOnServerQuestionMarkKeepsItsComponents) {
  struct Case {
    const char* path;
    std::vector<std::string> parent_components;
  };
  const Case cases[] = {
      {"//?/a/b", {"?", "a"}},
      {"\\\\\\\\?\\\xff\xffUNC\\srr", {"?", "\xff\xffunc"}},  // the fuzzer's own input
      {"\\\\srv\\share\\b.log", {"srv", "share"}},
      {"\\\\?\\C:\\a\\b", {"c:", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto parent = parent_directory(c.path);
    ASSERT_TRUE(parent);
    EXPECT_EQ(path_components(*parent), c.parent_components);
    EXPECT_TRUE(path_inside(c.path, *parent));
  }
}

}  // namespace
}  // namespace skerrow
