// Writers store messages, docs, chunks, blobs and file versions with values they can recognise
// while the server is killed with SIGKILL at random moments. After each restart on the same
// data: every write answered 2xx is there with its exact content, a write refused or never
// answered is either wholly there or not at all, and the data folder is whole.
// KIV_CRASH_ROUNDS sets the number of kills (`make crashtest` runs many).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "base/sha256.hpp"
#include "store/access.hpp"
#include "store/store.hpp"
#include "reliability/reliability.hpp"
#include "testkit/testkit.hpp"

namespace kiv::testkit {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kHttpWriters = 4;
// Agents each HTTP writer takes turns with, so that the agents' rate limit refuses few writes.
constexpr int kAgentsPerWriter = 3;
// Agents the checks read as in turn, every message being sent to all of them.
constexpr int kReaders = 6;
constexpr long kCallTimeoutMs = 15000;

int roundsFromEnv(int fallback) {
  const char* text = std::getenv("KIV_CRASH_ROUNDS");
  int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : fallback;
}

enum class Outcome { Stored, Refused, Unanswered };
enum class Kind { Message, Doc, Chunk, Blob, File };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Message: return "message";
    case Kind::Doc: return "doc";
    case Kind::Chunk: return "chunk";
    case Kind::Blob: return "blob";
    case Kind::File: return "file";
  }
  return "?";
}

Outcome outcomeOf(long status) {
  if (status == 0) return Outcome::Unanswered;
  return status >= 200 && status < 300 ? Outcome::Stored : Outcome::Refused;
}

// One attempted write and what became of it.
struct Write {
  explicit Write(Kind k) : kind(k) {}
  Kind kind;
  Outcome outcome = Outcome::Unanswered;
  long status = 0;
  std::string key;      // doc or file path, chunk or blob address; "" for a message
  std::string content;  // message body, doc data (JSON text), chunk or blob bytes, a file's blob address
  std::string tag;      // a blob's tag
  int64_t id = 0;       // from the answer: message id, doc or file version (0: not known)
  std::string label() const {
    return std::string(kindName(kind)) + " " + (key.empty() ? content.substr(0, 40) : key) + " (status " +
           std::to_string(status) + ")";
  }
};

class Ledger {
 public:
  void add(Write w) {
    std::lock_guard lock(mu_);
    writes_.push_back(std::move(w));
  }
  std::vector<Write> from(size_t first) const {
    std::lock_guard lock(mu_);
    return {writes_.begin() + static_cast<std::ptrdiff_t>(std::min(first, writes_.size())), writes_.end()};
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return writes_.size();
  }

 private:
  mutable std::mutex mu_;  // guards writes_
  std::vector<Write> writes_;
};

class CrashConsistency : public ::testing::Test {
 protected:
  void SetUp() override {
    slug_ = SeedRoom(server_, "Crash");
    // Through the store: the server allows only a few joins a minute from one address.
    auto st = store::Store::Open(server_.storeDir(), int64_t{1} << 30, store::Limits{});
    auto token = [&](const std::string& name) {
      return Bearer(store::RedeemJoinCode(*st, SeedJoinCode(server_, slug_, name), "test").Token);
    };
    for (int w = 0; w < kHttpWriters * kAgentsPerWriter; ++w) tokens_.push_back(token("w" + std::to_string(w)));
    for (int r = 0; r < kReaders; ++r) readers_.push_back(token("reader" + std::to_string(r)));
    cli_env_ = {{"KIV_CONFIG", cli_home_.path() + "/config.json"}, {"KIV_CACHE", cli_home_.path() + "/cache"}};
    CliResult joined = RunKiv({"join", SeedJoinCode(server_, slug_, "cli"), "--url", server_.url() + "/"}, cli_env_);
    ASSERT_EQ(joined.status, 0) << joined.err;
    fs::create_directories(cli_home_.path() + "/work");
  }

  HttpResult call(const std::string& token, const std::string& method, const std::string& path,
                  const std::string& body = "") const {
    return server_.call(method, "/v1/r/" + slug_ + "/" + path, body, {token}, kCallTimeoutMs);
  }

  // A read by the next reader, again after a pause while the agents' rate limit refuses it.
  HttpResult look(const std::string& method, const std::string& path) {
    for (;;) {
      auto r = call(readers_[next_reader_++ % readers_.size()], method, path);
      if (r.status != 429) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }

  // One HTTP writer: messages, docs and blobs (chunks, commit, file version) in turn, each
  // value naming its round, writer and sequence number.
  void httpWriter(int w, int round, const std::atomic<bool>& stop) {
    std::mt19937 rng(static_cast<uint32_t>(round * 131 + w));
    for (int seq = 0; !stop; ++seq) {
      const std::string& token = tokens_[static_cast<size_t>(w * kAgentsPerWriter + seq / 3 % kAgentsPerWriter)];
      std::string mark = "r" + std::to_string(round) + "-w" + std::to_string(w) + "-n" + std::to_string(seq);
      switch (seq % 3) {
        case 0: writeMessage(token, mark, rng); break;
        case 1: writeDoc(token, w, mark, rng); break;
        default: writeBlob(token, w, mark, rng); break;
      }
    }
  }

  static std::vector<std::string> recipients() {
    std::vector<std::string> out;
    for (int r = 0; r < kReaders; ++r) out.push_back("reader" + std::to_string(r));
    return out;
  }

  void writeMessage(const std::string& token, const std::string& mark, std::mt19937& rng) {
    Write m(Kind::Message);
    m.content = "crash " + mark + " " + std::string(rng() % 2000, 'm');
    auto r = call(token, "POST", "messages", json{{"to", recipients()}, {"body", m.content}}.dump());
    record(m, r, "id");
  }

  void writeDoc(const std::string& token, int w, const std::string& mark, std::mt19937& rng) {
    Write d(Kind::Doc);
    d.key = "crash/w" + std::to_string(w);
    d.content = json{{"mark", mark}, {"fill", std::string(rng() % 20000, 'd')}}.dump();
    auto r = call(token, "PUT", "docs/" + d.key, json{{"data", json::parse(d.content)}, {"force", true}}.dump());
    record(d, r, "version");
  }

  // Cuts the content into one to three chunks, sends them, commits the blob with a tag and binds
  // the writer's file path to it; stops at the first step that was not answered 2xx.
  void writeBlob(const std::string& token, int w, const std::string& mark, std::mt19937& rng) {
    std::string content = PseudoRandom(1 + rng() % 600000, rng());
    std::vector<size_t> cuts = {0, content.size()};
    for (size_t n = rng() % 3; n > 0; --n) cuts.push_back(rng() % content.size());
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<std::string> chunks;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
      Write c(Kind::Chunk);
      c.content = content.substr(cuts[i], cuts[i + 1] - cuts[i]);
      c.key = Sha256Hex(c.content);
      auto r = call(token, "PUT", "chunks/" + c.key, c.content);
      if (!record(c, r, "")) return;
      chunks.push_back(c.key);
    }
    Write b(Kind::Blob);
    b.key = Sha256Hex(content);
    b.content = content;
    b.tag = "crash-" + mark;
    auto r = call(token, "POST", "blobs",
                  json{{"sha", b.key}, {"size", content.size()}, {"chunks", chunks}, {"tag", b.tag}}.dump());
    if (!record(b, r, "")) return;
    Write f(Kind::File);
    f.key = "crash/w" + std::to_string(w) + ".bin";
    f.content = b.key;
    record(f, call(token, "PUT", "files/" + f.key, json{{"sha", b.key}, {"force", true}}.dump()), "version");
  }

  // The real client binary puts a file again and again; its answer is the exit status.
  void cliWriter(int round, const std::atomic<bool>& stop) {
    std::string work = cli_home_.path() + "/work";
    for (int seq = 0; !stop; ++seq) {
      Write f(Kind::File);
      f.key = "crash/cli.bin";
      std::string content = PseudoRandom(1000 + static_cast<size_t>(seq) * 7919 % 300000, 7000u * round + seq);
      std::ofstream(work + "/crash/cli.bin", std::ios::binary | std::ios::trunc) << content;
      f.content = Sha256Hex(content);
      CliResult r = RunKiv({"put", "crash/cli.bin", "--force"}, cli_env_, "", 60, work);
      f.status = r.status == 0 ? 200 : 0;
      f.outcome = r.status == 0 ? Outcome::Stored : Outcome::Unanswered;
      std::smatch m;
      if (r.status == 0 && std::regex_search(r.out, m, std::regex(" v([0-9]+) "))) f.id = std::stoll(m[1]);
      ledger_.add(std::move(f));
    }
  }

  // Records the write with the answer's `id_member` (when named); true when it was stored.
  bool record(Write w, const HttpResult& r, const std::string& id_member) {
    w.status = r.status;
    w.outcome = outcomeOf(r.status);
    if (w.outcome == Outcome::Stored && !id_member.empty()) w.id = r.json().value(id_member, int64_t{0});
    bool stored = w.outcome == Outcome::Stored;
    ledger_.add(std::move(w));
    return stored;
  }

  // Runs every writer until the server is killed after a random time, then starts it again on
  // the same data; gives the number of temporary chunk files the kill left behind. The client
  // binary may still be retrying its last write then, and may have it answered by the new server.
  size_t crashRound(int round, std::mt19937& rng) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kHttpWriters; ++w) writers.emplace_back([&, w] { httpWriter(w, round, stop); });
    fs::create_directories(cli_home_.path() + "/work/crash");
    std::thread cli([&] { cliWriter(round, stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 1400));
    stop = true;
    server_.kill();
    for (auto& t : writers) t.join();
    size_t left = TemporaryChunkFiles(server_.storeDir()).size();
    plantLeftover();
    server_.start();
    cli.join();
    return left;
  }

  // Checks the writes against the restarted server and the database; gives the number checked.
  size_t checkWrites(size_t first) {
    ReadOnlyDb db(server_.storeDir());
    std::vector<Write> writes = ledger_.from(first);
    // What was ever sent to each doc and file path, with its outcome.
    std::map<std::string, std::map<std::string, Outcome>> sent;
    for (const auto& w : ledger_.from(0))
      if (w.kind == Kind::Doc || w.kind == Kind::File) sent[w.key][w.content] = w.outcome;
    for (const auto& w : writes) {
      SCOPED_TRACE(w.label());
      switch (w.kind) {
        case Kind::Message: checkMessage(db, w); break;
        case Kind::Doc: checkDoc(w); break;
        case Kind::Chunk: checkChunk(w); break;
        case Kind::Blob: checkBlob(w); break;
        case Kind::File: checkFile(w); break;
      }
    }
    // Every stored version of a path holds a value sent to it whole, never one that was refused.
    for (const auto& [path, values] : sent) {
      SCOPED_TRACE(path);
      bool doc = !path.ends_with(".bin");
      auto versions = db.rows(doc ? "SELECT version, data FROM docs WHERE path=?" : "SELECT version, sha FROM files WHERE path=?",
                              {path});
      for (const auto& v : versions) {
        std::string value = v[1].is_string() ? v[1].get<std::string>() : "";
        if (doc) {
          auto parsed = json::parse(value, nullptr, false);
          value = parsed.is_discarded() ? "<not JSON: " + value.substr(0, 60) + ">" : parsed.dump();
        }
        auto it = values.find(value);
        if (it == values.end()) {
          ADD_FAILURE() << "v" << v[0] << " holds a value never sent whole: " << value.substr(0, 80);
          continue;
        }
        EXPECT_NE(it->second, Outcome::Refused) << "v" << v[0] << " holds a refused write";
      }
    }
    return writes.size();
  }

  void checkMessage(const ReadOnlyDb& db, const Write& w) {
    auto held = std::stoll(db.text("SELECT CAST(count(*) AS TEXT) FROM messages WHERE body=?", {w.content}));
    if (w.outcome == Outcome::Stored) {
      auto r = look("GET", "messages/" + std::to_string(w.id));
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.json().value("body", ""), w.content);
      EXPECT_EQ(held, 1);
    } else if (w.outcome == Outcome::Refused) {
      EXPECT_EQ(held, 0);
    } else {
      EXPECT_LE(held, 1);
    }
  }

  void checkDoc(const Write& w) {
    if (w.outcome != Outcome::Stored) return;  // covered by the scan of every version
    auto r = look("GET", "docs/" + w.key + "?version=" + std::to_string(w.id));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["data"].dump(), w.content);
  }

  void checkChunk(const Write& w) {
    long held = look("HEAD", "chunks/" + w.key).status;
    if (w.outcome == Outcome::Stored) EXPECT_EQ(held, 200);
    else if (w.outcome == Outcome::Refused) EXPECT_EQ(held, 404);
    else EXPECT_TRUE(held == 200 || held == 404) << held;
  }

  void checkBlob(const Write& w) {
    auto r = look("GET", "blobs/" + w.key);
    if (w.outcome == Outcome::Stored || r.status == 200) {
      ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
      EXPECT_TRUE(r.body == w.content) << "the blob's content differs (" << r.body.size() << " bytes)";
    } else {
      EXPECT_EQ(r.status, 404);
    }
    auto tagged = look("GET", "blobs/" + w.tag);
    if (w.outcome == Outcome::Stored) {
      EXPECT_TRUE(tagged.status == 200 && tagged.body == w.content) << tagged.status;
    } else if (w.outcome == Outcome::Refused) {
      EXPECT_EQ(tagged.status, 404);
    }
  }

  void checkFile(const Write& w) {
    if (w.outcome != Outcome::Stored) return;  // covered by the scan of every version
    if (w.id == 0) {
      ADD_FAILURE() << "no version in the answer";
      return;
    }
    auto r = look("GET", "files/" + w.key + "?version=" + std::to_string(w.id));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().value("sha", ""), w.content);
  }

  // A temporary file as a killed upload leaves it, so that the clean-up at start has one to
  // remove even in a round whose kill caught no upload.
  void plantLeftover() {
    std::string folder = server_.storeDir() + "/chunks/ab";
    fs::create_directories(folder);
    std::ofstream(folder + "/ab" + std::string(62, '0') + ".Zq8xK2pL.tmp") << "half a chunk";
  }

  ServerProcess server_;
  TempDir cli_home_;
  std::map<std::string, std::string> cli_env_;
  std::string slug_;
  std::vector<std::string> tokens_;
  std::vector<std::string> readers_;
  size_t next_reader_ = 0;
  Ledger ledger_;
};

TEST_F(CrashConsistency, AnsweredWritesSurviveKillsAndNothingIsHalfStored) {
  const int rounds = roundsFromEnv(3);
  std::mt19937 rng(std::random_device{}());
  size_t checked = 0, left_by_kills = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    size_t first = ledger_.size();
    left_by_kills += crashRound(round, rng);
    for (const auto& problem : CheckDataFolder(server_.storeDir())) ADD_FAILURE() << problem;
    checked += checkWrites(first);
    if (HasFatalFailure()) break;
  }
  // Every answered write again at the end: none was lost by a later crash.
  std::vector<Write> answered;
  for (auto& w : ledger_.from(0))
    if (w.outcome == Outcome::Stored) answered.push_back(std::move(w));
  for (const auto& w : answered) {
    SCOPED_TRACE(w.label());
    if (w.kind == Kind::Doc) checkDoc(w);
    if (w.kind == Kind::Chunk) checkChunk(w);
    if (w.kind == Kind::Blob) checkBlob(w);
    if (w.kind == Kind::File) checkFile(w);
  }

  std::map<Outcome, size_t> by_outcome;
  std::map<Kind, size_t> by_kind;
  for (const auto& w : ledger_.from(0)) {
    ++by_outcome[w.outcome];
    ++by_kind[w.kind];
  }
  std::cout << "crash consistency: " << rounds << " rounds, " << checked << " writes checked ("
            << by_outcome[Outcome::Stored] << " answered 2xx, " << by_outcome[Outcome::Refused] << " refused, "
            << by_outcome[Outcome::Unanswered] << " never answered; " << by_kind[Kind::Message] << " messages, "
            << by_kind[Kind::Doc] << " docs, " << by_kind[Kind::Chunk] << " chunks, " << by_kind[Kind::Blob]
            << " blobs, " << by_kind[Kind::File] << " file versions), " << left_by_kills
            << " temporary files left by kills and removed at start\n";
  EXPECT_GT(by_outcome[Outcome::Stored], 0u);
}

}  // namespace
}  // namespace kiv::testkit
