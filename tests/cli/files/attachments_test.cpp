// Attachment files on real temporary homes: storing what the app names, the
// description (id, name, media type, size, pixel size), the copy into a
// bot's working directory and what the model is shown.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/files/attachments.hpp"
#include "platform/base64.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace files = tavrin::files;
using tavrin_test::TempDir;

// Takes ints because values such as 0x89 or 0xFF do not fit a signed char and could not be listed
// in a char braced list without a cast. The result is a std::string with a known length, so zero
// bytes inside a header survive, where a plain C string would end at the first one.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// Gives a test three sibling folders below one temporary directory: src for the files being
// attached, home for the data directory and work for the bot's working directory. home() and
// workdir() just join paths and create nothing, so a test that finds a folder there proves that
// the code under test made it.
struct Home {
  TempDir dir{"tavrin-files"};
  fs::path home() const { return dir.path() / "home"; }
  fs::path workdir() const { return dir.path() / "work"; }
  // Writes the source file and sets the path alone. Id, name, media type and pixel size stay
  // unset, so store() has to derive them unless the test fills them in. Using the same rel again
  // rewrites the same source file.
  files::OutgoingFile file(const std::string& rel, const std::string& content) const {
    files::OutgoingFile f;
    f.path = dir.write("src/" + rel, content).string();
    return f;
  }
};

TEST(AttachmentId, NewIdsAreTwelveLowercaseHexDigits) {
  const std::string id = files::new_id();
  // Four characters of "att-" and twelve hex digits make 16; substr(4) below skips the prefix so
  // that its "t" and "-" are not checked as digits.
  ASSERT_EQ(id.size(), 16u);
  EXPECT_TRUE(id.starts_with("att-"));
  for (char c : id.substr(4)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
  EXPECT_NE(files::new_id(), id);
}

TEST(AttachmentId, GivenIdsAreKeptOnlyWhenTheyFollowTheRule) {
  struct Case {
    std::string id;
    bool kept;
  };
  // The rows mark the edges of the rule. The prefix alone is accepted, and the longest accepted id
  // has 4 + 44 = 48 characters, so 45 characters after the prefix are one too many. An upper-case
  // prefix, an underscore, a slash or a dot makes the id fail, as does a text shorter than the
  // prefix.
  const Case cases[] = {
      {"att-0123abcd", true},          {"att-", true},          {"att-x_y", false},
      {"ATT-123", false},              {"att-" + std::string(44, 'a'), true},
      {"att-" + std::string(45, 'a'), false}, {"at", false},     {"att-../x", false},
      {"att-a/b", false},              {"att-a.b", false},
  };
  Home h;
  for (const auto& c : cases) {
    auto f = h.file("a.txt", "x");
    f.id = c.id;
    auto stored = files::store(h.home(), f);
    // A bad id is not an error for the caller: store() still succeeds and puts a generated id in
    // its place. A caller must therefore go on with stored->id and not with the id it passed in.
    ASSERT_TRUE(stored.ok()) << stored.message();
    if (c.kept) {
      EXPECT_EQ(stored->id, c.id);
    } else {
      EXPECT_NE(stored->id, c.id);
      EXPECT_TRUE(files::valid_id(stored->id)) << stored->id;
      // An id that fails the rule is never joined to a path.
      EXPECT_FALSE(files::local_path(h.home(), c.id).has_value()) << c.id;
      EXPECT_FALSE(files::is_local(h.home(), c.id)) << c.id;
    }
  }
}

TEST(MimeFor, ByExtension) {
  struct Case {
    const char* name;
    const char* mime;
  };
  // The text after the last dot decides, whatever its case, so "photo.JPG" is a JPEG and
  // "archive.tar.gz" is looked up as "gz", which is unknown. A name without a dot is looked up
  // whole, which is why "PNG" gives image/png and "Makefile" the fallback. Nothing is trimmed: "
  // report.pdf " ends in "pdf " with a space and falls back too.
  const Case cases[] = {
      {"notes.md", "text/markdown"},  {"a.markdown", "text/markdown"}, {"a.txt", "text/plain"},
      {"a.log", "text/plain"},        {"a.csv", "text/csv"},           {"a.htm", "text/html"},
      {"a.html", "text/html"},        {"a.json", "application/json"}, {"a.pdf", "application/pdf"},
      {"a.zip", "application/zip"},   {"a.png", "image/png"},          {"photo.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},       {"a.gif", "image/gif"},          {"a.webp", "image/webp"},
      {"a.heic", "image/heic"},       {"a.svg", "image/svg+xml"},      {"a.mp3", "audio/mpeg"},
      {"a.m4a", "audio/mp4"},         {"a.wav", "audio/wav"},          {"a.mp4", "video/mp4"},
      {"a.mov", "video/quicktime"},   {"Makefile", "application/octet-stream"},
      {"PNG", "image/png"},           {"archive.tar.gz", "application/octet-stream"},
      {"trailing.", "application/octet-stream"}, {" report.pdf ", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(files::mime_for(c.name), c.mime) << c.name;
}

TEST(AttachmentStore, NamesAndMediaTypes) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> mime;
    std::string want_name;
    std::string want_mime;
  };
  // A missing or blank name falls back to the file name of the source path. A name with other
  // characters is kept exactly, spaces included, and the type then follows from that name, so "
  // report.pdf " gets the fallback type. A full media type from the caller wins over the
  // extension, as "notes.txt" with image/png shows, while the bare word "png" is not stored as it
  // stands.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "given.txt", "text/plain"},
      {"   ", std::nullopt, "given.txt", "text/plain"},
      {" report.pdf ", std::nullopt, " report.pdf ", "application/octet-stream"},
      {"chart.png", "png", "chart.png", "image/png"},
      {"notes.txt", "image/png", "notes.txt", "image/png"},
  };
  Home h;
  for (const auto& c : cases) {
    auto f = h.file("given.txt", "plain text, not an image");
    f.name = c.name;
    f.mime = c.mime;
    auto stored = files::store(h.home(), f);
    ASSERT_TRUE(stored.ok()) << stored.message();
    EXPECT_EQ(stored->name, c.want_name);
    EXPECT_EQ(stored->mime, c.want_mime);
    // A text file declared an image yields no pixel size.
    EXPECT_FALSE(stored->width.has_value());
    // The content "plain text, not an image" is 24 bytes long. That is as long as the smallest PNG
    // header that yields a size, so the missing width comes from the absent signature and not from
    // the length.
    EXPECT_EQ(stored->size, 24u);
  }
}

TEST(AttachmentStore, CopiesOwnerOnlyIntoTheFilesFolder) {
  Home h;
  auto f = h.file("a.txt", "hello");
  auto stored = files::store(h.home(), f);
  ASSERT_TRUE(stored.ok()) << stored.message();
  const auto path = *files::local_path(h.home(), stored->id);
  EXPECT_EQ(path, h.home() / "files" / stored->id);
  EXPECT_TRUE(files::is_local(h.home(), stored->id));
  EXPECT_EQ(h.dir.read("home/files/" + stored->id), "hello");
  // Both modes are checked because the copy must not take over the mode of the source file, and
  // the folder has to be closed to others as well as the file in it.
  EXPECT_EQ(tavrin_test::file_mode(path), 0600u);
  EXPECT_EQ(tavrin_test::file_mode(h.home() / "files"), 0700u);
  // Nothing but the copy is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(h.home() / "files"), fs::directory_iterator()), 1);
}

// An id names one content for good. Storing under a taken id compares the bytes: equal bytes
// succeed without a write, other bytes are refused, and in both cases the stored file stays as it
// was.
TEST(AttachmentStore, AGivenIdThatHoldsOtherBytesIsRefused) {
  Home h;
  auto first = h.file("a.txt", "first");
  first.id = "att-given";
  bool wrote = false;
  ASSERT_TRUE(files::store(h.home(), first, files::Accept::any, &wrote).ok());
  EXPECT_TRUE(wrote);
  struct Case {
    std::string bytes;
    bool ok;
  };
  // The order matters little, since no row may change the file: the last row succeeds just because
  // "first" is still there after the refused ones.
  const std::vector<Case> cases = {{"second", false}, {"", false}, {"first", true}};
  for (const auto& c : cases) {
    auto again = h.file("b.txt", c.bytes);
    again.id = "att-given";
    // Set to true before each call so that the EXPECT_FALSE below proves that store() itself
    // cleared the flag, on the refused path as well as on the reused one.
    wrote = true;
    auto stored = files::store(h.home(), again, files::Accept::any, &wrote);
    EXPECT_EQ(stored.ok(), c.ok) << c.bytes;
    if (!c.ok) { EXPECT_EQ(stored.message(), "The attachment id att-given already holds another file"); }
    EXPECT_FALSE(wrote) << c.bytes;
    EXPECT_EQ(h.dir.read("home/files/att-given"), "first") << c.bytes;
  }
  // Nothing but the one file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(h.home() / "files"), fs::directory_iterator()), 1);
}

TEST(AttachmentStore, GivenPixelSizeOnlyAsAPair) {
  Home h;
  // Eight signature bytes, a four-byte chunk length and "IHDR" come first, then width and height
  // as big-endian 32-bit numbers: 0, 0, 1, 0 is 256 and 0, 0, 0, 200 is 200.
  const std::string png = bytes({0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 1, 0,
                                 0, 0, 0, 200});
  auto f = h.file("p.png", png);
  // 7 x 9 contradicts the 256 x 200 of the header on purpose: a complete pair from the caller is
  // taken without a look at the bytes. Once the height is reset, the lone width of 7 is dropped
  // too and both numbers come from the header, so a size is never mixed from two sources.
  f.width = 7;
  f.height = 9;
  auto stored = files::store(h.home(), f);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->width, 7u);
  EXPECT_EQ(stored->height, 9u);
  f.height.reset();
  // No id is set on f, so this second call stores under a new id and cannot meet the copy from the
  // first call.
  stored = files::store(h.home(), f);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->width, 256u);
  EXPECT_EQ(stored->height, 200u);
}

TEST(AttachmentStore, RefusesWhatIsNotAFile) {
  Home h;
  files::OutgoingFile dir;
  dir.path = h.dir.path().string();
  // The directory exists and can be opened, so it needs its own refusal; the missing path further
  // down fails earlier and carries the system's error text in its message.
  auto r = files::store(h.home(), dir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), dir.path + " is not a file");

  files::OutgoingFile missing;
  missing.path = (h.dir.path() / "nope.txt").string();
  r = files::store(h.home(), missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Could not read " + missing.path + ": No such file or directory");
}

TEST(AttachmentStore, SizeLimitOnSparseFiles) {
  Home h;
  // The limit is inclusive: a file of exactly kMaxFileBytes is stored and one byte more is
  // refused.
  for (std::uint64_t size : {files::kMaxFileBytes, files::kMaxFileBytes + 1}) {
    const fs::path p = h.dir.path() / ("sparse-" + std::to_string(size));
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate sets the length without writing data, so the source has the full size for the
    // check but takes almost no disk space on file systems that support holes.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    files::OutgoingFile f;
    f.path = p.string();
    auto stored = files::store(h.home(), f);
    if (size == files::kMaxFileBytes) {
      ASSERT_TRUE(stored.ok()) << stored.message();
      EXPECT_EQ(stored->size, size);
      EXPECT_EQ(fs::file_size(*files::local_path(h.home(), stored->id)), size);
      // The stored copy is removed at once, because it may occupy the full size on disk even
      // though the source does not.
      fs::remove(*files::local_path(h.home(), stored->id));
    } else {
      ASSERT_FALSE(stored.ok());
      EXPECT_EQ(stored.message(), p.string() + " is larger than 100 MB");
    }
    fs::remove(p);
  }
}

TEST(PixelSize, PerFormat) {
  struct Case {
    const char* what;
    std::string data;
    std::optional<files::PixelSize> size;
  };
  const std::string png_sig = bytes({0x89, 'P', 'N', 'G', 13, 10, 26, 10});
  // Width 0, 0, 2, 0 is 2 * 256 = 512 and height 0, 0, 1, 0x2C is 256 + 44 = 300. The whole string
  // is 24 bytes, so the row with substr(0, 23) loses just the last byte of the height.
  const std::string png = png_sig + bytes({0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 2, 0, 0, 0, 1, 0x2C});
  // GIF stores its size little-endian right after the six-byte signature: 0x40, 0x01 is 0x0140 =
  // 320 and 0xF0, 0x00 is 240. Ten bytes are therefore enough, and nine are not.
  const std::string gif = std::string("GIF87a") + bytes({0x40, 0x01, 0xF0, 0x00});
  // The size starts at byte 24 as two little-endian 24-bit numbers, each holding the size minus
  // one: 0x00027F is 639, so the width is 640, and 0x0001DF is 479, so the height is 480. That
  // makes 30 bytes, which is why the row with 29 has no size.
  std::string webp = "RIFF" + bytes({0, 0, 0, 0}) + "WEBPVP8X" + std::string(8, '\0') +
                     bytes({0x7F, 0x02, 0x00, 0xDF, 0x01, 0x00});
  // Also 30 bytes long, so the missing size in its row comes from the chunk type "VP8 " and not
  // from too little data.
  std::string webp_plain = "RIFF" + bytes({0, 0, 0, 0}) + "WEBPVP8 " + std::string(14, '\0');
  const std::string soi = bytes({0xFF, 0xD8});
  // A JPEG segment length counts its own two bytes: 0x0010 is 16, so 14 bytes of filler follow. A
  // reader that added the length without that rule would land two bytes off and miss the frame
  // behind it.
  const std::string app0 = bytes({0xFF, 0xE0, 0x00, 0x10}) + std::string(14, 'j');
  // Marker 0xC4 lies among the frame markers from 0xC0 to 0xCF but is a Huffman table. Read as a
  // frame it would give a wrong size or none, so it has to be skipped like other segments.
  const std::string dht = bytes({0xFF, 0xC4, 0x00, 0x04, 0x00, 0x00});
  // Builds the start of a frame: marker, length, precision 8, then height before width, 0x01E0 =
  // 480 and 0x0280 = 640, and the component count. The stated length 0x11 is 17, more than the
  // bytes present, so the size has to be readable without the rest of the segment. Cutting the
  // string to 8 bytes removes the low byte of the width.
  auto sof = [&](int marker) { return bytes({0xFF, marker, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x03}); };
  // The JPEG rows need a walk from marker to marker, since the frame has no fixed offset. That
  // walk has to step over stray bytes between segments, and has to stop without a size when a
  // length such as 0xFFFF points past the end or the data runs out before a frame.
  const Case cases[] = {
      {"png header", png, files::PixelSize{512, 300}},
      {"png signature only", png_sig, std::nullopt},
      {"png one byte short", png.substr(0, 23), std::nullopt},
      {"gif87a of 10 bytes", gif, files::PixelSize{320, 240}},
      {"gif short", gif.substr(0, 9), std::nullopt},
      {"webp vp8x", webp, files::PixelSize{640, 480}},
      {"webp vp8x short", webp.substr(0, 29), std::nullopt},
      {"webp plain vp8", webp_plain, std::nullopt},
      {"jpeg baseline", soi + sof(0xC0), files::PixelSize{640, 480}},
      {"jpeg app segment first", soi + app0 + sof(0xC0), files::PixelSize{640, 480}},
      {"jpeg dht skipped", soi + dht + sof(0xC2), files::PixelSize{640, 480}},
      {"jpeg progressive", soi + sof(0xC2), files::PixelSize{640, 480}},
      {"jpeg without frame", soi + app0 + std::string(12, '\0'), std::nullopt},
      {"jpeg segment past the end", soi + bytes({0xFF, 0xE1, 0xFF, 0xFF}) + std::string(20, '\0'), std::nullopt},
      {"jpeg frame cut short", soi + sof(0xC0).substr(0, 8), std::nullopt},
      {"jpeg fill bytes", soi + bytes({0x00, 0x00}) + sof(0xC0), files::PixelSize{640, 480}},
      {"ten bytes of nothing", std::string(10, 'x'), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(files::pixel_size(c.data), c.size) << c.what;
}

TEST(SizeText, Units) {
  struct Case {
    std::uint64_t size;
    const char* text;
  };
  // The unit is chosen before rounding. 1600 / 1024 is 1.56 and shows as "2 KB", and 1048575 is
  // one byte short of a megabyte, so it stays in KB and rounds up to "1024 KB". From 1048576 on
  // there is one decimal: 1572864 / 1048576 = 1.5.
  const Case cases[] = {{0, "0 B"},           {1023, "1023 B"},       {1024, "1 KB"},
                        {1600, "2 KB"},        {1048575, "1024 KB"},   {1048576, "1.0 MB"},
                        {1572864, "1.5 MB"},   {104857600, "100.0 MB"}};
  for (const auto& c : cases) EXPECT_EQ(files::size_text(c.size), c.text) << c.size;
}

TEST(SafeName, StaysOneFileName) {
  struct Case {
    std::string name;
    std::string safe;
  };
  // Slashes, backslashes and zero bytes become underscores, and spaces at the ends and leading
  // dots go. "../../etc/passwd" thus turns into ".._.._etc_passwd" and then, without its leading
  // dots, into "_.._etc_passwd"; the inner dots are harmless once no separator is left. A name
  // with nothing left, such as "...", becomes "file". Letters outside ASCII stay.
  const Case cases[] = {
      {"../../etc/passwd", "_.._etc_passwd"},
      {".env", "env"},
      {"...", "file"},
      {"  ", "file"},
      {"a\\b", "a_b"},
      {std::string("a\0b", 3), "a_b"},
      {"  résumé.pdf  ", "résumé.pdf"},
      {"", "file"},
  };
  for (const auto& c : cases) EXPECT_EQ(files::safe_name(c.name), c.safe) << c.name;
}

// Adds the step that the materialize() and content_parts() tests start from: a file already in the
// home's store, described by the Attachment that store() returned.
struct Workspace : Home {
  tavrin::model::Attachment stored(const std::string& name, const std::string& content,
                                   const std::string& mime = "") {
    // The source is called src.bin whatever the attachment is called, so name and media type can
    // come from the name argument alone. No id is set, so two calls with the same name still give
    // two ids, which the tests on name clashes rely on.
    auto f = file("src.bin", content);
    f.name = name;
    if (!mime.empty()) f.mime = mime;
    auto r = files::store(home(), f);
    EXPECT_TRUE(r.ok()) << r.message();
    return *r;
  }
};

TEST(Materialize, CopiesUnderTheSafeName) {
  Workspace w;
  auto a = w.stored("../../etc/passwd", "root");
  // materialize() finds the stored bytes by the attachment's id and uses the name just for the
  // copy, after the same cleaning that safe_name() does. The traversal in this name therefore ends
  // as a plain file inside attachments.
  auto copy = files::materialize(w.home(), a, w.workdir());
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, w.workdir() / "attachments" / "_.._etc_passwd");
  EXPECT_EQ(w.dir.read("work/attachments/_.._etc_passwd"), "root");
  // The same bytes again: the copy is reused.
  EXPECT_EQ(files::materialize(w.home(), a, w.workdir()), copy);

  auto env = w.stored(".env", "K=V");
  EXPECT_EQ(files::materialize(w.home(), env, w.workdir()), w.workdir() / "attachments" / "env");
}

TEST(Materialize, AnotherFileOfTheSameNameIsKept) {
  Workspace w;
  auto first = w.stored("report.pdf", "first");
  auto second = w.stored("report.pdf", "second");
  ASSERT_TRUE(files::materialize(w.home(), first, w.workdir()));
  auto copy = files::materialize(w.home(), second, w.workdir());
  ASSERT_TRUE(copy);
  // When the name is taken by other bytes, the id goes between stem and extension, so the copy
  // keeps its file type; "README" below has no extension and gets the id at its end. The earlier
  // copy stays untouched under the plain name.
  EXPECT_EQ(*copy, w.workdir() / "attachments" / ("report-" + second.id + ".pdf"));
  EXPECT_EQ(w.dir.read("work/attachments/report.pdf"), "first");
  EXPECT_EQ(w.dir.read("work/attachments/report-" + second.id + ".pdf"), "second");

  auto bare = w.stored("README", "one");
  auto bare2 = w.stored("README", "two");
  ASSERT_TRUE(files::materialize(w.home(), bare, w.workdir()));
  EXPECT_EQ(files::materialize(w.home(), bare2, w.workdir()), w.workdir() / "attachments" / ("README-" + bare2.id));
}

TEST(Materialize, APlantedLinkIsNeverFollowed) {
  Workspace w;
  const fs::path target = w.dir.write("outside/secret.txt", "keep me");
  fs::create_directories(w.workdir() / "attachments");
  // The link points outside the working directory. Writing through it would change secret.txt, so
  // a link counts as a taken name even though it is no regular file, and the copy moves on to the
  // name with the id.
  fs::create_symlink(target, w.workdir() / "attachments" / "notes.txt");
  auto a = w.stored("notes.txt", "attached");
  auto copy = files::materialize(w.home(), a, w.workdir());
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, w.workdir() / "attachments" / ("notes-" + a.id + ".txt"));
  EXPECT_EQ(w.dir.read("outside/secret.txt"), "keep me");
  EXPECT_TRUE(fs::is_symlink(w.workdir() / "attachments" / "notes.txt"));

  // Both names taken by links: no copy at all.
  auto b = w.stored("x.txt", "attached");
  fs::create_symlink(target, w.workdir() / "attachments" / "x.txt");
  // This is the fallback name, built by hand from b.id. There is no third name to try, so
  // materialize() has to give up here and return nothing.
  fs::create_symlink(target, w.workdir() / "attachments" / ("x-" + b.id + ".txt"));
  EXPECT_FALSE(files::materialize(w.home(), b, w.workdir()));
  EXPECT_EQ(w.dir.read("outside/secret.txt"), "keep me");
}

TEST(Materialize, MissingFileOrBadIdGivesNone) {
  Workspace w;
  // The id has a valid form but nothing was stored under it, so this call fails at the lookup,
  // while the one with the changed id below fails at the id rule.
  tavrin::model::Attachment a{"att-000000000000", "a.txt", "text/plain", 1, {}, {}};
  EXPECT_FALSE(files::materialize(w.home(), a, w.workdir()));
  // A file that exists under a name no attachment id may have is not read.
  w.dir.write("home/files/evil", "x");
  // Joined to the files folder, this path would lead straight back to the existing
  // home/files/evil. The lookup would succeed, so the empty result can come from nothing but the
  // id check.
  a.id = "../files/evil";
  EXPECT_FALSE(files::materialize(w.home(), a, w.workdir()));
}

TEST(ContentParts, TextLineAndImages) {
  Workspace w;
  const std::string png = bytes({0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 2,
                                 0, 0, 0, 2});
  auto image = w.stored("dot.png", png);
  auto text = w.stored("notes.md", std::string(1600, 'n'));
  const fs::path at = w.workdir() / "attachments";
  struct Case {
    const char* what;
    tavrin::model::Attachment a;
    bool images;
    std::size_t parts;
  };
  // Just the size in the description is changed; the stored file still has 24 bytes. The two rows
  // on the cap therefore show that the described size can hold the image block back, and that a
  // size equal to kMaxImageBytes still passes.
  auto big = image;
  big.size = files::kMaxImageBytes + 1;
  auto cap = image;
  cap.size = files::kMaxImageBytes;
  const Case cases[] = {
      {"image, images on", image, true, 2},
      {"image, images off", image, false, 1},
      {"text file, images on", text, true, 1},
      {"image over the cap", big, true, 1},
      {"image at the cap", cap, true, 2},
  };
  for (const auto& c : cases) {
    // All rows share one working directory. The repeated image has the same bytes, so its copy is
    // reused and keeps the name dot.png, which the exact line for the image below depends on.
    auto parts = files::content_parts(w.home(), c.a, w.workdir(), c.images);
    ASSERT_EQ(parts.size(), c.parts) << c.what;
    // The text line comes first whether or not an image follows, so a model that gets no image
    // still learns the path of the copy.
    ASSERT_TRUE(parts[0].as_text()) << c.what;
    if (c.parts == 2) {
      const auto& img = parts[1].get<tavrin_agent::types::ContentImage>();
      EXPECT_EQ(img.mime_type, "image/png");
      EXPECT_EQ(img.data, tavrin_platform::base64(png));
    }
  }
  auto line = files::content_parts(w.home(), text, w.workdir(), true);
  EXPECT_EQ(*line[0].as_text(), "[Attached: notes.md (text/markdown, 2 KB) at " + (at / "notes.md").string() + "]");
  auto png_line = files::content_parts(w.home(), image, w.workdir(), false);
  EXPECT_EQ(*png_line[0].as_text(), "[Attached: dot.png (image/png, 24 B) at " + (at / "dot.png").string() + "]");

  tavrin::model::Attachment gone{"att-ffffffffffff", "gone.pdf", "application/pdf", 10, {}, {}};
  // Without a stored file there is no path to name and no image to show, so the result is a single
  // line with name and type. It is a normal result and not an error, which lets the caller carry
  // on.
  auto missing = files::content_parts(w.home(), gone, w.workdir(), true);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(*missing[0].as_text(), "[Attachment gone.pdf (application/pdf) could not be fetched on this Runner]");
}

TEST(WriteLocal, WholeFilesOnlyAndNeverUnderABadId) {
  Home h;
  ASSERT_TRUE(files::write_local(h.home(), "att-abc", "first").ok());
  // Unlike store() with a given id, write_local() replaces what the id already holds.
  ASSERT_TRUE(files::write_local(h.home(), "att-abc", "second").ok());
  EXPECT_EQ(h.dir.read("home/files/att-abc"), "second");
  EXPECT_EQ(tavrin_test::file_mode(h.home() / "files" / "att-abc"), 0600u);
  // Joined to the files folder, this id would name home/escape, the path that the next line looks
  // for.
  EXPECT_FALSE(files::write_local(h.home(), "../escape", "x").ok());
  EXPECT_FALSE(fs::exists(h.home() / "escape"));
  EXPECT_EQ(std::distance(fs::directory_iterator(h.home() / "files"), fs::directory_iterator()), 1);
}

}  // namespace
