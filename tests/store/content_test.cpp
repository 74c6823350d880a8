/*
 * Checks how uploaded content is kept: bodies arrive as chunks addressed by their SHA-256, a
 * commit joins a list of a room's chunks into a blob, and tags give blobs names that can move. The
 * tests act as callers from two rooms, then look at what is left behind: return values, refusals,
 * rows, events and the files under chunks/. A room holds a chunk through its own row while the
 * file on disk is shared between rooms, so usage is checked both per room and for the server.
 * Within a test order matters: chunks are put before a commit lists them, and later steps build on
 * earlier usage and tags.
 */
#include "store/content.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "store/error.hpp"
#include "store/util.hpp"
#include "fixture.hpp"

namespace kiv::store {
namespace {

using nlohmann::json;
using testing::refusal;
namespace fs = std::filesystem;

// Hands out the body in pieces of at most `piece` bytes, as a network read would.
ChunkReader bodyReader(std::string body, size_t piece = 65536) {
  // Body and position sit behind shared pointers, so copies of the reader share one position: a
  // copy goes on where the other stopped. A reader therefore delivers its body once, and a second
  // upload needs a new one.
  auto data = std::make_shared<std::string>(std::move(body));
  auto pos = std::make_shared<size_t>(0);
  return [data, pos, piece](char* buf, size_t cap) {
    // The smallest of the caller's buffer, the piece size and what is left. A 12-byte body with
    // the default piece gives 12 and then 0, and that 0 marks the end.
    size_t n = std::min({cap, piece, data->size() - *pos});
    std::copy_n(data->data() + *pos, n, buf);
    *pos += n;
    return n;
  };
}

// Rooms "r" and "other" on one store, so that a test can tell what belongs to a room from what the
// whole server shares.
class ContentTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    // The base SetUp is not called: the store is opened here so that it gets its own limits. A
    // blob limit of 1000 bytes is small enough to exceed with a tiny body, and a capacity of 1 GiB
    // stays out of the way of the quota tests.
    Limits limits;
    limits.MaxBlobBytes = 1000;
    store_ = Store::Open(dir_.path(), int64_t{1} << 30, limits);
    room_ = room("r");
    other_ = room("other");
    a_ = actor(room_, "a");
    b_ = actor(room_, "b");
    o_ = actor(other_, "o");
  }

  // Uploads under the body's true address, so a refusal seen through this helper is never about a
  // wrong hash. True means the room gained the chunk, false that it held it already; a refusal
  // comes out as an exception.
  bool put(const Caller& who, const std::string& body) {
    return PutChunk(*store_, who, Sha256Hex(body), bodyReader(body));
  }

  // Writes the column directly, which lets a test set a quota below what the room already uses.
  void setQuota(int64_t room_id, int64_t bytes) {
    store_->Write([&](Tx& tx) { tx.exec("UPDATE rooms SET quota_bytes=? WHERE id=?", bytes, room_id); });
  }

  // Every regular file under chunks/, as paths relative to it, sorted.
  std::vector<std::string> chunkFiles() {
    std::vector<std::string> out;
    fs::path root = fs::path(dir_.path()) / "chunks";
    // The walk takes in files of whatever name, so a temporary file left behind under chunks/
    // would show up in the comparisons too.
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
    // Directory iteration has no fixed order; sorting makes the lists comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The path chunkFiles() reports for this body: a folder named by the first two hex digits of the
  // address, then the full address.
  std::string name(const std::string& body) {
    std::string sha = Sha256Hex(body);
    return sha.substr(0, 2) + "/" + sha;
  }

  // The events of both rooms, oldest first. Recipients and payload are parsed, so tests compare
  // them as JSON values and not as text.
  std::vector<json> events() {
    return store_->Read([&](Q& q) {
      std::vector<json> out;
      auto rows = q.query("SELECT actor, kind, subject, recipients, payload FROM events ORDER BY seq");
      while (rows.next())
        out.push_back({{"actor", rows.text(0)},
                       {"kind", rows.text(1)},
                       {"subject", rows.text(2)},
                       {"recipients", fromJSON(rows.text(3))},
                       {"payload", fromJSON(rows.text(4))}});
      return out;
    });
  }

  int64_t room_ = 0, other_ = 0;
  // a_ and b_ share room_, which shows what two people of one room do to each other; o_ is the
  // outsider in other_.
  Caller a_, b_, o_;
};

TEST_F(ContentTest, ChunksAreStoredOnceAndCountedPerRoom) {
  const std::string body = "hello, chunk";
  const std::string sha = Sha256Hex(body);
  EXPECT_FALSE(HasChunk(*store_, room_, sha));
  EXPECT_TRUE(put(a_, body));
  EXPECT_TRUE(HasChunk(*store_, room_, sha));
  EXPECT_FALSE(HasChunk(*store_, other_, sha));

  std::string path = ChunkPath(*store_, sha);
  EXPECT_EQ(path, dir_.path() + "/chunks/" + sha.substr(0, 2) + "/" + sha);
  struct stat file, folder;
  ASSERT_EQ(::stat(path.c_str(), &file), 0);
  ASSERT_EQ(::stat(fs::path(path).parent_path().c_str(), &folder), 0);
  // The mask drops the file type bits and leaves the permissions: the group may read the file and
  // enter the folder, others get nothing.
  EXPECT_EQ(file.st_mode & 0777, 0640u);
  EXPECT_EQ(folder.st_mode & 0777, 0750u);

  // Again in the same room: nothing new. In another room: a new row, the same file.
  EXPECT_FALSE(put(b_, body));
  EXPECT_TRUE(put(o_, body));
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The same inode means the second room's upload left the existing file in place; a new file
  // renamed over it would have another inode.
  EXPECT_EQ(after.st_ino, file.st_ino);
  EXPECT_EQ(chunkFiles(), std::vector<std::string>{name(body)});

  EXPECT_TRUE(put(o_, "more"));
  // "hello, chunk" is 12 bytes. The other room holds it too and adds the 4 bytes of "more", which
  // makes 16. The server also counts 16, not 28, because the shared content counts once.
  EXPECT_EQ(Usage(*store_, room_), 12);
  EXPECT_EQ(Usage(*store_, other_), 16);
  EXPECT_EQ(GlobalUsage(*store_), 16);  // each content once
  // A room that does not exist uses nothing; asking for it is no error.
  EXPECT_EQ(Usage(*store_, 999), 0);
  // Uploading chunks writes no event; those come with tags.
  EXPECT_TRUE(events().empty());

  // A row whose file has gone is not held.
  fs::remove(path);
  EXPECT_FALSE(HasChunk(*store_, room_, sha));
  // A malformed address is answered with false, not with a refusal.
  EXPECT_FALSE(HasChunk(*store_, room_, "not-an-address"));
}

// The quota is inclusive: with 990 of 1000 bytes used, 11 more would make 1001 and are refused,
// while 10 more make exactly 1000 and fit.
TEST_F(ContentTest, QuotaAtTheEdge) {
  setQuota(room_, 1000);
  const std::string big(990, 'x');
  ASSERT_TRUE(put(a_, big));

  const std::string eleven = "eleven byte";
  ASSERT_EQ(eleven.size(), 11u);
  Error e = refusal([&] { put(a_, eleven); });
  EXPECT_EQ(e.status(), 507);
  EXPECT_EQ(e.code(), "over_quota");
  EXPECT_EQ(e.message(), "room r would use 1001 of 1000 bytes");
  EXPECT_EQ(e.extra(), json({{"used_bytes", 990}, {"quota_bytes", 1000}}));
  // The refused chunk left neither a file nor a row; what remains is the first upload.
  EXPECT_EQ(chunkFiles(), std::vector<std::string>{name(big)});
  EXPECT_EQ(count("chunks"), 1);

  EXPECT_TRUE(put(a_, "ten bytes!"));
  EXPECT_EQ(Usage(*store_, room_), 1000);

  // A chunk the room holds is answered without a quota check, even over quota.
  setQuota(room_, 0);
  EXPECT_FALSE(put(b_, big));
  EXPECT_EQ(refusal([&] { put(b_, "x"); }).code(), "over_quota");
  // The other room's quota is its own.
  EXPECT_TRUE(put(o_, eleven));
}

TEST_F(ContentTest, CapacityCountsContentAlreadyOnDisk) {
  // Reopens the same directory with a capacity of 100 bytes for the whole server. The rooms and
  // callers made in SetUp remain valid because they live in the database.
  store_ = Store::Open(dir_.path(), 100, Limits{});
  const std::string sixty(60, 's');
  ASSERT_TRUE(put(a_, sixty));
  // 60 stored + 60 more would pass 100, although the file exists already.
  Error e = refusal([&] { put(o_, sixty); });
  EXPECT_EQ(e.status(), 507);
  EXPECT_EQ(e.code(), "server_full");
  EXPECT_EQ(e.message(), "the server's storage is full");
  EXPECT_FALSE(HasChunk(*store_, other_, Sha256Hex(sixty)));
  // Exactly full is allowed: 60 + 40 = 100. The refused upload before it must not have been
  // counted, or this one would not fit.
  EXPECT_TRUE(put(a_, std::string(40, 'f')));
  EXPECT_EQ(GlobalUsage(*store_), 100);
  EXPECT_EQ(chunkFiles().size(), 2u);
}

// The kept total of stored bytes follows every change of the chunk rows, whoever makes it, and
// a database from before the total existed gets it filled once when opened.
// The kept totals: the server's (distinct content) and each room's (its chunk rows).
TEST_F(ContentTest, KeptUsageTotalsStayTheSumsOfTheRows) {
  // Works out the server's total from the rows, as the reference for the kept one. DISTINCT counts
  // content held by two rooms once, and COALESCE turns the NULL that SUM gives for an empty table
  // into 0.
  auto summed = [&] {
    return store_->Read([](Q& q) {
      return *q.one<int64_t>("SELECT COALESCE(SUM(size), 0) FROM (SELECT DISTINCT sha, size FROM chunks)");
    });
  };
  // Holds nothing at first; a later step moves a row here, so that one update has to lower one
  // room's total and raise another's.
  const int64_t third = room("third");
  auto expectRoomsSummed = [&] {
    for (int64_t id : {room_, other_, third}) {
      SCOPED_TRACE(id);
      int64_t rows = store_->Read([id](Q& q) {
        return *q.one<int64_t>("SELECT COALESCE(SUM(size), 0) FROM chunks WHERE room_id=?", id);
      });
      EXPECT_EQ(Usage(*store_, id), rows);
    }
  };
  // Changes the rows by plain SQL, past the store's own functions. The totals are kept by triggers
  // on the chunks table, so they have to follow these changes as well.
  auto change = [&](const std::string& sql) { store_->Write([&](Tx& tx) { tx.exec(sql); }); };
  const std::string one(10, '1'), two(200, '2'), three(3000, '3');
  struct Step {
    const char* what;
    std::function<void()> run;
    int64_t expected;
  };
  // The steps run in this order on one database, each from the state the last one left. 10 + 200 +
  // 3000 = 3210. Content "one" still counts while the other room holds it, then goes: 3200.
  // Turning the row of "two" into one of "three", which the other room has already, takes off 200
  // and adds nothing: 3000.
  const std::vector<Step> steps = {
      {"first content", [&] { put(a_, one); }, 10},
      {"the same content again in the same room", [&] { put(b_, one); }, 10},
      {"the same content in another room", [&] { put(o_, one); }, 10},
      {"new contents", [&] { put(a_, two), put(o_, three); }, 3210},
      {"one of two rooms lets go", [&] { change("DELETE FROM chunks WHERE room_id=" + std::to_string(room_) +
                                                " AND sha='" + Sha256Hex(one) + "'"); }, 3210},
      {"the last room lets go", [&] { change("DELETE FROM chunks WHERE sha='" + Sha256Hex(one) + "'"); }, 3200},
      {"a row moved onto content held elsewhere",
       [&] { change("UPDATE chunks SET sha='" + Sha256Hex(three) + "', size=3000 WHERE sha='" + Sha256Hex(two) + "'"); },
       3000},
      {"a row whose other columns change", [&] { change("UPDATE chunks SET ts=ts+1"); }, 3000},
      {"a row moved to another room", [&] { change("UPDATE chunks SET room_id=" + std::to_string(third) +
                                                   " WHERE room_id=" + std::to_string(room_)); }, 3000},
      {"put again after a delete", [&] { put(a_, one); }, 3010},
      {"every row goes", [&] { change("DELETE FROM chunks"); }, 0},
      {"and comes back", [&] { put(a_, two), put(a_, one); }, 210},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    // The fixed number and the sum over the rows are both checked: the sum alone would also match
    // if a step had changed nothing.
    EXPECT_EQ(GlobalUsage(*store_), step.expected);
    EXPECT_EQ(GlobalUsage(*store_), summed());
    expectRoomsSummed();
  }
  EXPECT_EQ(Usage(*store_, room_), 210);
  EXPECT_EQ(Usage(*store_, other_), 0);

  // As an older database: rows, but no kept total.
  store_->Write([](Tx& tx) {
    // Takes away both kept totals, the server's and the rooms', together with the triggers that
    // maintain them.
    tx.db().script(
        "DROP TRIGGER chunks_stored_on_insert; DROP TRIGGER chunks_stored_on_delete; "
        "DROP TRIGGER chunks_stored_on_update; DROP TABLE stored_bytes; DROP TRIGGER chunks_room_on_insert; "
        "DROP TRIGGER chunks_room_on_delete; DROP TRIGGER chunks_room_on_update; DROP TABLE room_chunk_bytes");
  });
  // Added while no trigger exists, so this row can enter the totals only through the fill at
  // opening. Its content is also held by room_, so the server's total stays 210 while the other
  // room's becomes 200.
  store_->Write([&](Tx& tx) {
    tx.exec("INSERT INTO chunks(room_id, sha, size, ts) VALUES (?,?,?,?)", other_, Sha256Hex(two), 200, Now());
  });
  // Closes the store first; the next Open then finds a database without totals and must build
  // them.
  store_.reset();
  store_ = Store::Open(dir_.path(), int64_t{1} << 30, Limits{});
  EXPECT_EQ(GlobalUsage(*store_), 210);
  // An upload after the fill shows that the triggers are back too: 210 + 3000 for the server and
  // 200 + 3000 for the room.
  put(o_, three);
  EXPECT_EQ(GlobalUsage(*store_), 3210);
  EXPECT_EQ(GlobalUsage(*store_), summed());
  EXPECT_EQ(Usage(*store_, room_), 210);
  EXPECT_EQ(Usage(*store_, other_), 3200);
  expectRoomsSummed();
}

// Every refused upload leaves no row, no event and no file, neither under the final name nor
// as a temporary file.
TEST_F(ContentTest, RefusedChunksLeaveNothing) {
  const std::string over(kMaxChunkBytes + 1, 'o');
  const std::string body = "the real body";
  std::string upper = Sha256Hex(body);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // A reader that hands out good_bytes bytes and then throws: one of the store's own errors if
  // kiv_error is set, otherwise a plain exception such as a broken connection would raise.
  auto failing = [](size_t good_bytes, bool kiv_error) -> ChunkReader {
    // The lambda below is not mutable, so its count of bytes sent has to live behind a pointer.
    auto sent = std::make_shared<size_t>(0);
    return [=](char* buf, size_t cap) -> size_t {
      if (*sent < good_bytes) {
        size_t n = std::min(cap, good_bytes - *sent);
        std::fill_n(buf, n, 'g');
        *sent += n;
        return n;
      }
      if (kiv_error) throw Fail(503, "busy", "upload cancelled");
      throw std::runtime_error("connection reset");
    };
  };
  struct Case {
    const char* what;
    std::string sha;
    ChunkReader read;
    int status;
    const char* code;
    const char* message;
  };
  // Among these cases, a body that is too large is reported as such even when its address is bad
  // too, so 413 wins over bad_sha. A foreign exception is wrapped as bad_body with its text kept,
  // while the store's own error keeps its status, code and message. The failure after 100000 bytes
  // comes when part of the body has already been taken.
  const std::vector<Case> cases = {
      {"body that does not hash to its address", Sha256Hex("another body"), bodyReader(body), 400, "bad_sha",
       "the body does not hash to the address"},
      {"uppercase address", upper, bodyReader(body), 400, "bad_sha", "a chunk is addressed by its lowercase sha256"},
      {"address of a path", "../../../etc/passwd", bodyReader(body), 400, "bad_sha",
       "a chunk is addressed by its lowercase sha256"},
      {"one byte over the limit", Sha256Hex(over), bodyReader(over, 1 << 20), 413, "too_large",
       "a chunk holds at most 9437184 bytes"},
      {"over the limit with a bad address", upper, bodyReader(over, 1 << 20), 413, "too_large",
       "a chunk holds at most 9437184 bytes"},
      {"body that fails half way", Sha256Hex(body), failing(100000, false), 400, "bad_body",
       "could not read the chunk: connection reset"},
      {"reader's own refusal passes unchanged", Sha256Hex(body), failing(10, true), 503, "busy", "upload cancelled"},
  };
  // All cases share one store, so the counts of zero also prove that no earlier case left
  // something behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Error e = refusal([&] { PutChunk(*store_, a_, c.sha, c.read); });
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(count("chunks"), 0);
    EXPECT_EQ(count("events"), 0);
    EXPECT_EQ(chunkFiles(), std::vector<std::string>{});
  }

  // Exactly the limit fits.
  const std::string full(kMaxChunkBytes, 'f');
  EXPECT_TRUE(PutChunk(*store_, a_, Sha256Hex(full), bodyReader(full, 1 << 20)));
  EXPECT_EQ(chunkFiles(), std::vector<std::string>{name(full)});
  EXPECT_EQ(fs::file_size(ChunkPath(*store_, Sha256Hex(full))), full.size());
}

// Uploads of the same content at once, into one room and into another: the room gets it once,
// every upload ends with the one complete file and no temporary file stays.
TEST_F(ContentTest, ConcurrentUploadsOfOneContent) {
  // 2 MiB in pieces of 65536 bytes takes 32 reads per upload, which gives the threads time to
  // overlap.
  const std::string body(2 << 20, 'c');
  std::atomic<int> stored_here{0}, stored_there{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      // Odd threads upload into room_, even ones into other_: three each. In either room one
      // upload reports a new chunk and the other two report that it was there. The index is
      // captured by value because the loop goes on changing it.
      const Caller& who = i % 2 ? a_ : o_;
      if (PutChunk(*store_, who, Sha256Hex(body), bodyReader(body))) ++(i % 2 ? stored_here : stored_there);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored_here.load(), 1);
  EXPECT_EQ(stored_there.load(), 1);
  EXPECT_EQ(chunkFiles(), std::vector<std::string>{name(body)});
  // Reads the file back, so a mixed or cut-off file would show as a different hash.
  EXPECT_EQ(HashChunks(*store_, {Sha256Hex(body)}), Sha256Hex(body));
  EXPECT_EQ(GlobalUsage(*store_), static_cast<int64_t>(body.size()));
}

// The hash is that of the joined contents, not of the addresses. A list may name a chunk twice,
// and swapping two entries changes the result.
TEST_F(ContentTest, HashingStreamsTheChunksInListOrder) {
  for (const char* c : {"ab", "cd", ""}) put(a_, c);
  EXPECT_EQ(HashChunks(*store_, {Sha256Hex("ab"), Sha256Hex("cd"), Sha256Hex("ab"), Sha256Hex("")}),
            Sha256Hex("abcdab"));
  EXPECT_EQ(HashChunks(*store_, {Sha256Hex("cd"), Sha256Hex("ab")}), Sha256Hex("cdab"));
  // A chunk larger than one read buffer.
  std::string big(3 << 20, 'b');
  // One odd byte makes the content uneven; with identical bytes throughout, buffers hashed in the
  // wrong order would go unnoticed.
  big[12345] = 'x';
  put(a_, big);
  EXPECT_EQ(HashChunks(*store_, {Sha256Hex("ab"), Sha256Hex(big)}), Sha256Hex("ab" + big));
  fs::remove(ChunkPath(*store_, Sha256Hex("cd")));
  // A missing file ends in an exception, not in a hash of the remaining chunks.
  EXPECT_THROW(HashChunks(*store_, {Sha256Hex("ab"), Sha256Hex("cd")}), std::runtime_error);
}

TEST_F(ContentTest, CommitChecksTheChunks) {
  put(a_, "abc");
  put(a_, "def");
  // This chunk is on disk but has a row in the other room alone, so a commit in room_ must treat
  // it as not uploaded.
  put(o_, "ghi");
  const std::string abc = Sha256Hex("abc"), def = Sha256Hex("def"), ghi = Sha256Hex("ghi");
  const std::string whole = Sha256Hex("abcdef");
  std::string upper = whole;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    const char* what;
    std::string sha;
    int64_t size;
    std::vector<std::string> chunks;
    std::string kind, tag;
    int status;
    const char* code;
    std::string message;
  };
  // Each case breaks one rule and keeps the rest right, so the expected code points at a single
  // check. "abc" and "def" make 6 bytes: claiming 7 fails on the size, while the swapped list has
  // the right size and fails on the hash.
  const std::vector<Case> cases = {
      {"empty list", whole, 6, {}, "", "", 400, "bad_chunks", "chunks must be a non-empty list of sha256 addresses"},
      {"malformed entry", whole, 6, {abc, "DEF"}, "", "", 400, "bad_chunks", "chunks must be sha256 addresses"},
      {"chunk of another room", whole, 6, {abc, ghi}, "", "", 400, "missing_chunks",
       "chunk " + ghi.substr(0, 12) + " was not uploaded"},
      {"sizes one byte short", whole, 7, {abc, def}, "", "", 400, "bad_size", "the chunks add up to 6 bytes, not 7"},
      {"chunks out of order", whole, 6, {def, abc}, "", "", 400, "bad_sha",
       "the chunks do not hash to the blob's sha256"},
      {"uppercase blob address", upper, 6, {abc, def}, "", "", 400, "bad_sha",
       "the chunks do not hash to the blob's sha256"},
      {"unknown kind", whole, 6, {abc, def}, "zip", "", 400, "bad_kind", "kind must be file or tar"},
      {"tag with a blank", whole, 6, {abc, def}, "", "my tag", 400, "bad_tag", "invalid tag \"my tag\""},
      {"tag too long", whole, 6, {abc, def}, "", std::string(201, 't'), 400, "bad_tag",
       "invalid tag \"" + std::string(201, 't') + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Error e = refusal([&] { CommitBlob(*store_, a_, c.sha, c.size, c.chunks, c.kind, c.tag); });
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(count("blobs"), 0);
    EXPECT_EQ(count("tags"), 0);
    EXPECT_EQ(count("events"), 0);
  }

  Blob blob = CommitBlob(*store_, a_, whole, 6, {abc, def}, "", "");
  // The JSON of a blob committed without a tag has no tag key at all.
  EXPECT_EQ(toJSONValue(blob), json({{"sha", whole}, {"size", 6}, {"kind", "file"}, {"actor", "a"}, {"ts", blob.TS}}));
  EXPECT_EQ(count("events"), 0);  // no tag, no event
  Blob read = ResolveBlob(*store_, room_, whole);
  EXPECT_EQ(read.Chunks, (std::vector<std::string>{abc, def}));
  EXPECT_EQ(read.Kind, "file");
}

// A commit reads back only the chunk files its uploader's running digest does not cover; the
// address check stays exact in every case.
TEST_F(ContentTest, CommitsStartFromTheUploadersRunningDigest) {
  // Distinct contents of sizes that are no multiple of a hash block.
  auto content = [](const std::string& tag, size_t size) {
    // Repeats the tag with the length so far, then cuts to size: content("z1", 10) grows through
    // "z10;" and "z10;z14;" and ends as "z10;z14;z1". Different tags give different contents, so
    // no case finds its chunks already stored by another.
    std::string out;
    while (out.size() < size) out += tag + std::to_string(out.size()) + ";";
    out.resize(size);
    return out;
  };
  struct Step {
    const Caller* who;
    std::string body;
  };
  struct Case {
    const char* what;
    std::vector<Step> puts;           // in this order, by these uploaders
    std::vector<std::string> blob;    // the committed list, as contents
    const Caller* committer;
    std::vector<std::string> reread;  // the contents the commit must read back
  };
  const std::string x1 = content("x1", 301), x2 = content("x2", 257), x3 = content("x3", 33);
  const std::string y1 = content("y1", 97), y2 = content("y2", 65), z1 = content("z1", 10), z2 = content("z2", 2);
  const std::string u1 = content("u1", 77), u2 = content("u2", 99), u3 = content("u3", 100);
  const std::string v0 = content("v0", 50), v1 = content("v1", 51), v2 = content("v2", 52);
  const std::string w1 = content("w1", 70), w2 = content("w2", 71);
  // What is read back depends on how far the list follows the committer's uploads. In order,
  // nothing is read, even after an earlier blob was committed. v0, uploaded but not in the list,
  // breaks the run, so v2 with its 52 bytes is read. With two uploaders u2 and u3 are read: 99 +
  // 100 = 199 bytes. The first chunk of a list is not read in any of these cases.
  const std::vector<Case> cases = {
      {"one uploader in order", {{&a_, x1}, {&a_, x2}, {&a_, x3}}, {x1, x2, x3}, &a_, {}},
      {"the next blob of the same uploader", {{&a_, y1}, {&a_, y2}}, {y1, y2}, &a_, {}},
      {"a chunk listed twice", {{&a_, z1}, {&a_, z2}}, {z1, z2, z2}, &a_, {z2}},
      {"two uploaders", {{&a_, u1}, {&b_, u2}, {&a_, u3}}, {u1, u2, u3}, &b_, {u2, u3}},
      {"after an upload given up", {{&a_, v0}, {&a_, v1}, {&a_, v2}}, {v1, v2}, &a_, {v2}},
      {"an order the uploader never sent", {{&b_, w1}, {&b_, w2}}, {w2, w1}, &b_, {w1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& step : c.puts) put(*step.who, step.body);
    std::string whole;
    std::vector<std::string> chunks;
    for (const auto& body : c.blob) {
      whole += body;
      chunks.push_back(Sha256Hex(body));
    }
    const auto size = static_cast<int64_t>(whole.size());
    int64_t reread = 0;
    for (const auto& body : c.reread) reread += static_cast<int64_t>(body.size());
    // The counter runs on for the life of the store, so a case looks at the difference. It is
    // taken before the refused commit further down, which may read files as well.
    int64_t before = store_->uploadDigests().BytesReadAtCommit();
    Blob blob = CommitBlob(*store_, *c.committer, Sha256Hex(whole), size, chunks, "", "");
    EXPECT_EQ(blob.SHA, Sha256Hex(whole));
    EXPECT_EQ(store_->uploadDigests().BytesReadAtCommit() - before, reread);
    // A wrong address is refused however much is known of the list.
    Error e = refusal([&] { CommitBlob(*store_, *c.committer, Sha256Hex(whole + "x"), size, chunks, "", ""); });
    EXPECT_EQ(e.code(), "bad_sha");
  }
}

// One byte over the limit of 1000 set in SetUp. The chunk itself is accepted, since a single chunk
// may be far larger; the refusal comes at the commit.
TEST_F(ContentTest, BlobOverTheLimit) {
  const std::string big(1001, 'b');
  put(a_, big);
  Error e = refusal([&] { CommitBlob(*store_, a_, Sha256Hex(big), 1001, {Sha256Hex(big)}, "", ""); });
  EXPECT_EQ(e.status(), 413);
  EXPECT_EQ(e.code(), "too_large");
  EXPECT_EQ(e.message(), "a blob holds at most 1000 bytes");
  EXPECT_EQ(count("blobs"), 0);
}

// An empty file is one empty chunk whose address is that of the whole content: the commit
// trusts the stored chunk and reads no file.
TEST_F(ContentTest, EmptyBlobIsNotHashedAgain) {
  const std::string empty = Sha256Hex("");
  ASSERT_EQ(empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ASSERT_TRUE(put(a_, ""));
  EXPECT_EQ(fs::file_size(ChunkPath(*store_, empty)), 0u);
  // With the file gone, the commit below can succeed only if it does not open it.
  fs::remove(ChunkPath(*store_, empty));
  Blob blob = CommitBlob(*store_, a_, empty, 0, {empty}, "", "empty");
  EXPECT_EQ(blob.Size, 0);
  EXPECT_EQ(blob.Tag, "empty");
  // Two chunks must be read: with a file missing, that fails.
  put(a_, "x");
  // Size and address are both right here, which leaves the missing file as the cause of the
  // failure.
  EXPECT_THROW(CommitBlob(*store_, a_, Sha256Hex("x"), 1, {Sha256Hex("x"), empty}, "", ""), std::runtime_error);
}

TEST_F(ContentTest, TagsMoveAndShareBlobs) {
  for (const char* c : {"one", "two!"}) put(a_, c);
  const std::string one = Sha256Hex("one"), two = Sha256Hex("two!");
  // Both commits name the same content but differ in actor, kind and tag, to show which of these
  // belong to the blob and which to the tag event.
  Blob first = CommitBlob(*store_, a_, one, 3, {one}, "file", "rel/v1");
  CommitBlob(*store_, b_, one, 3, {one}, "tar", "rel/latest");
  // One blob row with the first commit's actor, kind and time; two tags point at it.
  EXPECT_EQ(count("blobs"), 1);
  Blob kept = ResolveBlob(*store_, room_, one);
  EXPECT_EQ(kept.Actor, "a");
  EXPECT_EQ(kept.Kind, "file");
  EXPECT_EQ(kept.TS, first.TS);
  auto evs = events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0], json({{"actor", "a"},
                          {"kind", "blob.tagged"},
                          {"subject", "rel/v1"},
                          {"recipients", json::array()},
                          {"payload", {{"sha", one}, {"size", 3}, {"kind", "file"}}}}));
  // The event carries the kind given in its own commit, while the shared blob row keeps "file"
  // from the first one.
  EXPECT_EQ(evs[1]["payload"]["kind"], "tar");
  EXPECT_EQ(evs[1]["actor"], "b");

  // New content under an existing tag moves the tag.
  CommitBlob(*store_, b_, two, 4, {two}, "tar", "rel/latest");
  // The tags that start with the prefix, sorted by name. "rel/latest" now shows the new blob's
  // content, and "rel/v1" still points at the old one.
  auto tags = Tags(*store_, room_, "rel/");
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(toJSONValue(tags[0]), json({{"tag", "rel/latest"},
                                        {"sha", two},
                                        {"size", 4},
                                        {"kind", "tar"},
                                        {"actor", "b"},
                                        {"ts", tags[0].TS}}));
  EXPECT_EQ(tags[1].Tag, "rel/v1");
  EXPECT_EQ(tags[1].SHA, one);
  EXPECT_EQ(ResolveBlob(*store_, room_, "rel/latest").SHA, two);
  // The prefix is matched with regard to case, and tags of one room do not appear in another.
  EXPECT_TRUE(Tags(*store_, room_, "REL").empty());
  EXPECT_TRUE(Tags(*store_, other_, "").empty());

  Untag(*store_, a_, "rel/latest");
  EXPECT_EQ(events().back(), json({{"actor", "a"},
                                   {"kind", "blob.untagged"},
                                   {"subject", "rel/latest"},
                                   {"recipients", json::array()},
                                   {"payload", json::object()}}));
  EXPECT_EQ(ResolveBlob(*store_, room_, two).SHA, two);  // the blob stays
  // Counted before the second untag, to show that a refused one writes no event.
  int64_t events_before = count("events");
  Error again = refusal([&] { Untag(*store_, a_, "rel/latest"); });
  EXPECT_EQ(again.status(), 404);
  EXPECT_EQ(again.message(), "no tag rel/latest");
  EXPECT_EQ(count("events"), events_before);
}

TEST_F(ContentTest, ReferencesPreferAddressesOverTags) {
  for (const char* c : {"first", "second"}) put(a_, c);
  const std::string first = Sha256Hex("first"), second = Sha256Hex("second");
  CommitBlob(*store_, a_, first, 5, {first}, "", "");
  // A tag whose name is the first blob's address, pointing at the second blob.
  CommitBlob(*store_, a_, second, 6, {second}, "", first);
  // The address wins over the tag of the same name; otherwise a tag could make a known address
  // lead to different content.
  EXPECT_EQ(ResolveBlob(*store_, room_, first).SHA, first);
  Error e = refusal([&] { ResolveBlob(*store_, other_, first); });
  EXPECT_EQ(e.status(), 404);
  EXPECT_EQ(e.message(), "no blob or tag " + first);
}

TEST_F(ContentTest, DownloadListsChunkFilesInOrder) {
  for (const char* c : {"aa", "bbb"}) put(a_, c);
  const std::string aa = Sha256Hex("aa"), bbb = Sha256Hex("bbb");
  const std::string whole = Sha256Hex("aabbbaa");
  // The list names "aa" twice, and the size counts it twice: 2 + 3 + 2 = 7.
  CommitBlob(*store_, a_, whole, 7, {aa, bbb, aa}, "file", "t");
  ChunkFiles files = ResolveChunkFiles(*store_, room_, "t");
  EXPECT_EQ(files.blob.SHA, whole);
  EXPECT_EQ(files.blob.Size, 7);
  // The repeated chunk gives its path twice, so sending the files one after another yields the
  // blob's bytes.
  EXPECT_EQ(files.paths,
            (std::vector<std::string>{ChunkPath(*store_, aa), ChunkPath(*store_, bbb), ChunkPath(*store_, aa)}));
}

}  // namespace
}  // namespace kiv::store
