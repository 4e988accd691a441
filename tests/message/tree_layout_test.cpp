// Cases where a field tree's storage changes shape: collections crossing the size at which
// lookup switches to an index, texts crossing the size kept in place, subtrees copied
// between trees that live apart, and a long-lived tree that keeps changing.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "utuFields.h"

#if defined(OVNET_POOL_OFF)
#include <sanitizer/allocator_interface.h>
#endif

namespace ovnet {
namespace {

std::string Dump(const utField& f) {
  std::string out = "<" + f.Name();
  if (f.IsCDATA()) out += "!";
  out += f.IsNull() ? "" : "=" + f.AsText();
  for (const utAttribute& a : f.AttributeList())
    out += " @" + a.Name() + (a.IsNull() ? "" : "=" + a.AsText());
  for (const utField& c : f.Children()) out += Dump(c);
  return out + ">";
}

// Children named from names[i % names.size()], each with its position as value.
void AddChildren(utField& root, int count, const std::vector<std::string>& names) {
  for (int i = 0; i < count; ++i)
    root.AddField(names[static_cast<size_t>(i) % names.size()]).SetAsInteger(i);
}

// The position of the newest child of each name, as the layout-free reference.
int NewestOf(int count, const std::vector<std::string>& names, const std::string& name) {
  int newest = -1;
  for (int i = 0; i < count; ++i)
    if (names[static_cast<size_t>(i) % names.size()] == name) newest = i;
  return newest;
}

TEST(TreeLayout, LookupAnswersTheNewestAcrossTheIndexSize) {
  const std::vector<std::string> unique = [] {
    std::vector<std::string> n;
    for (int i = 0; i < 100; ++i) n.push_back("N" + std::to_string(i));
    return n;
  }();
  const std::vector<std::string> repeated = {"A", "B", "", "A.B", "C"};
  struct Case {
    int before;  // children added before the first lookup
    int after;   // children added after it
    const std::vector<std::string>* names;
  };
  const Case cases[] = {
      {7, 0, &repeated},  {8, 0, &repeated}, {9, 0, &repeated}, {8, 1, &repeated},
      {9, 30, &repeated}, {40, 0, &unique},  {12, 60, &unique}, {100, 0, &unique},
  };
  for (const Case& c : cases) {
    const std::vector<std::string>& names = *c.names;
    const int total = c.before + c.after;
    utField root;
    AddChildren(root, c.before, names);
    EXPECT_EQ(root.FindField("missing"), nullptr);
    for (int i = c.before; i < total; ++i)
      root.AddField(names[static_cast<size_t>(i) % names.size()]).SetAsInteger(i);
    const std::string context = std::to_string(c.before) + "+" + std::to_string(c.after);

    for (const std::string& name : names) {
      const int newest = NewestOf(total, names, name);
      const utField* found = root.FindField(name);
      ASSERT_EQ(found != nullptr, newest >= 0) << context << " " << name;
      if (found) {
        EXPECT_EQ(found->AsInteger(), newest) << context << " " << name;
      }
    }
    EXPECT_FALSE(root.HasField("missing")) << context;

    // Enumeration keeps insertion order both ways.
    std::vector<int> forward, backward;
    for (const utField& f : root.Children()) forward.push_back(f.AsInteger());
    acCursor cursor = nullptr;
    acObject* item = nullptr;
    for (bool more = root.Fields().Last(cursor, item); more;
         more = root.Fields().Prior(cursor, item))
      backward.insert(backward.begin(), static_cast<utField*>(item)->AsInteger());
    ASSERT_EQ(forward.size(), static_cast<size_t>(total)) << context;
    for (int i = 0; i < total; ++i) EXPECT_EQ(forward[static_cast<size_t>(i)], i) << context;
    EXPECT_EQ(backward, forward) << context;

    // Cleared back below the index size, lookups see only the new children.
    root.ClearFields();
    EXPECT_EQ(root.FindField(names[0]), nullptr) << context;
    AddChildren(root, 3, {"X"});
    EXPECT_EQ(root.Field("X").AsInteger(), 2) << context;
    EXPECT_EQ(root.FindField(names[0]), nullptr) << context;
  }
}

TEST(TreeLayout, AttributesStayUniquePastTheIndexSize) {
  utField f;
  for (int i = 0; i < 20; ++i) f.AddAttribute("a" + std::to_string(i)).SetAsInteger(i);
  EXPECT_EQ(f.Attribute("a3").AsInteger(), 3);
  for (int i = 0; i < 20; ++i)
    EXPECT_THROW(f.AddAttribute("a" + std::to_string(i)), EAttributeError) << i;
  f.AddAttribute("late").SetAsInteger(99);
  EXPECT_THROW(f.AddAttribute("late"), EAttributeError);
  EXPECT_EQ(f.Attributes().Count(), 21);
  EXPECT_EQ(f.Attribute("late").AsInteger(), 99);
}

TEST(TreeLayout, TextsAroundTheSizeKeptInPlace) {
  for (size_t length :
       {size_t{0}, size_t{1}, size_t{21}, size_t{22}, size_t{23}, size_t{300}, size_t{70000}}) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
    utValue v;
    v.SetAsText(text);
    EXPECT_EQ(v.AsText(), text) << length;

    utValue copy;
    copy.SetAsText(std::string(40, 'x'));
    copy.Assign(v);
    v.SetAsInteger(1);  // the copy keeps its own text
    EXPECT_EQ(copy.AsText(), text) << length;

    // A text set from a view of the value's own text.
    copy.SetAsText(copy.Text().substr(length > 0 ? 1 : 0));
    EXPECT_EQ(copy.AsText(), text.substr(length > 0 ? 1 : 0)) << length;
    copy.SetAsText("<![CDATA[" + text + "]]>");
    EXPECT_TRUE(copy.IsCDATA());
    EXPECT_EQ(copy.AsText(), text) << length;
  }
}

TEST(TreeLayout, AssignCopiesBetweenTreesBuiltApart) {
  auto source = std::make_unique<utField>();
  source->SetName("SRC");
  source->SetAsText("<![CDATA[a text long enough to be kept outside the node]]>");
  source->AddAttribute("Id").SetAsText("an attribute value longer than in place");
  utField& group = source->AddField("Group");
  for (int i = 0; i < 12; ++i)
    group.AddField(i % 2 ? "Odd" : "Even")
        .SetAsText("value number " + std::to_string(i) + " of the group, kept on its own");
  const std::string expected = Dump(*source);

  auto target = std::make_unique<utField>();
  utField& copy = target->AddField("Old");
  copy.AddField("Deeper").SetAsText("to be freed by the copy");
  copy.Assign(*source);
  source.reset();  // the copy must own everything it shows

  EXPECT_EQ(Dump(copy), expected);
  EXPECT_EQ(copy.Field("Group").Field("Odd").AsText(),
            "value number 11 of the group, kept on its own");
  EXPECT_EQ(copy.Field("Group").Parent(), &copy);
  EXPECT_EQ(copy.Parent(), target.get());
}

// Bytes the allocator has handed out and not taken back (the pool's slabs included).
size_t AllocatedBytes() {
#if defined(OVNET_POOL_OFF)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
  return mallinfo2().uordblks;
#else
  return 0;
#endif
}

TEST(TreeLayout, LongLivedTreeKeepsItsMemoryBounded) {
  utField root;
  utField& list = root.AddField("List");
  const std::string text(40, 't');
  auto churn = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      utField& f = list.AddField("F" + std::to_string(i % 50));
      f.SetAsText(text);
      if (i % 7 == 0) f.AddAttribute("A").SetAsText(text);
      if (list.Fields().Count() == 50) {
        EXPECT_NE(list.FindField("F1"), nullptr);  // builds the index, freed with the list
        list.ClearFields();
      }
    }
  };
  churn(10000);
  const size_t settled = AllocatedBytes();
  churn(1000000);
  const size_t after = AllocatedBytes();
  // One leaked node a round would be tens of megabytes; a fresh pool slab is one.
  EXPECT_LT(after, settled + (size_t{2} << 20)) << "settled at " << settled;
}

}  // namespace
}  // namespace ovnet
