/*
 * Checks how a template set is loaded from a file pattern and rendered, then how the index page
 * handler uses such a set. The page tests write files to a temporary directory, load a set, build
 * a handler from the set and its pattern, and run it through a one-handler chain. The order of
 * writing, loading and serving decides which text each mode should return.
 */
#include "web/files/templates.hpp"
#include "web/files/page.hpp"

#include "support/test_support.hpp"
#include "web/mode.hpp"

#include <gtest/gtest.h>

namespace tally::web {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(Templates, LoadsEveryMatchingFileWithPartials) {
  TempDir dir;
  writeFile(dir / "html/index.html", "<main>{{> part.html}}</main>");
  writeFile(dir / "html/part.html", "<p>part</p>");
  const TemplateSet set = TemplateSet::load((dir / "html/*").string());
  // Names carry no directory part, and the set also lists an empty name beside the two files.
  EXPECT_EQ(set.names(), (std::vector<std::string>{"", "index.html", "part.html"}));
  EXPECT_EQ(set.render("index.html"), "<main><p>part</p></main>");
  EXPECT_THROW(set.render("missing.html"), TemplateError);
}

TEST(Templates, FailsForNoMatchAndForAFileThatDoesNotParse) {
  TempDir dir;
  try {
    TemplateSet::load((dir / "html/*").string());
    FAIL() << "an empty pattern loaded";
  } catch (const TemplateError& e) {
    EXPECT_NE(std::string(e.what()).find("pattern matches no files"), std::string::npos);
  }
  // The same pattern now matches one file, so a throw here comes from the unclosed section.
  writeFile(dir / "html/index.html", "<p>{{#open}}never closed</p>");
  try {
    TemplateSet::load((dir / "html/*").string());
    FAIL() << "a broken template loaded";
  } catch (const TemplateError& e) {
    EXPECT_NE(std::string(e.what()).find("index.html"), std::string::npos) << e.what();
  }
}

class PageTest : public ::testing::Test {
 protected:
  // The mode outlives a test, so it is put back even when an assertion fails.
  void TearDown() override { setMode(Mode::debug); }

  // Whatever the handler throws passes through to the caller, which the broken template check
  // relies on.
  Context serve(const Handler& page) {
    chain_ = {page};
    Context c(request_, chain_);
    c.next();
    return c;
  }

  TempDir dir_;
  http::Request request_;
  HandlerChain chain_;
};

TEST_F(PageTest, DebugModeReadsTheTemplatesForEachRequest) {
  setMode(Mode::debug);
  writeFile(dir_ / "html/index.html", "first");
  const std::string pattern = (dir_ / "html/*").string();
  const Handler page = getIndex(std::make_shared<const TemplateSet>(TemplateSet::load(pattern)), pattern);
  EXPECT_EQ(serve(page).response.body, "first");
  writeFile(dir_ / "html/index.html", "second");
  const Context c = serve(page);
  EXPECT_EQ(c.response.status, 200);
  EXPECT_EQ(c.response.body, "second");
  EXPECT_EQ(c.response.header("Content-Type"), "text/html; charset=utf-8");

  // The set passed to getIndex still holds "first", so the throw shows there is no fallback to it.
  writeFile(dir_ / "html/index.html", "{{#broken}}");
  EXPECT_THROW(serve(page), TemplateError);
}

TEST_F(PageTest, ReleaseModeServesTheSetLoadedAtStart) {
  setMode(Mode::release);
  writeFile(dir_ / "html/index.html", "first");
  const std::string pattern = (dir_ / "html/*").string();
  const Handler page = getIndex(std::make_shared<const TemplateSet>(TemplateSet::load(pattern)), pattern);
  writeFile(dir_ / "html/index.html", "second");
  EXPECT_EQ(serve(page).response.body, "first");
}

TEST_F(PageTest, ASetWithoutTheIndexAnswers500AndSaysWhyInTheLog) {
  setMode(Mode::release);
  // Some file must match, or load would throw before a handler exists.
  writeFile(dir_ / "html/other.html", "other");
  const std::string pattern = (dir_ / "html/*").string();
  const Context c = serve(getIndex(std::make_shared<const TemplateSet>(TemplateSet::load(pattern)), pattern));
  EXPECT_EQ(c.response.status, 500);
  EXPECT_TRUE(c.response.body.empty());
  // Stops the test here unless there is exactly one error, since the next lines index it.
  ASSERT_EQ(c.errors().size(), 1u);
  EXPECT_TRUE(c.errors()[0].forLog);
  EXPECT_NE(c.errors()[0].message.find("index.html"), std::string::npos);
}

}  // namespace
}  // namespace tally::web
