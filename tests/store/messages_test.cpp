// Messages and threads: recipient resolution, the sending rules and their order, the daily
// limit, inbox marking, visibility and thread reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/fixture.hpp"
#include "store/messages.hpp"
#include "store/util.hpp"

namespace kiv::store {
namespace {

using kiv::testing::StoreFixture;

using kiv::testing::refusal;

// Room "r" with agents alice and bob, the person carol, and a revoked agent dave; room "other"
// with its own agent eve.
class Messages : public StoreFixture {
 protected:
  // The base runs first because seed creates its rooms and actors through the fixture and writes
  // to store_ directly.
  void SetUp() override {
    StoreFixture::SetUp();
    seed();
  }

  void seed() {
    room_ = room("r");
    alice_ = actor(room_, "alice");
    bob_ = actor(room_, "bob");
    // Carol alone is given the kind "human"; the other actors take the helper's default.
    // GetMessageVisibility depends on this, as a person may read messages that are not addressed
    // to them.
    carol_ = actor(room_, "carol", "human");
    dave_ = actor(room_, "dave");
    // Dave is created like the others and only then revoked, so his row stays in the table. The
    // refusal to resolve his name therefore comes from revoked_at and not from a missing actor.
    store_->Write([&](Tx& tx) { tx.exec("UPDATE actors SET revoked_at=? WHERE id=?", Now(), dave_.ActorID); });
    other_ = room("other");
    eve_ = actor(other_, "eve");
  }

  // Without reply_to the message opens a thread of its own. The defaults for body and kind pass
  // the sending rules, so a test spells out only what it is about.
  Sent send(const Caller& from, std::vector<std::string> to, const std::string& body = "hi",
            const std::string& kind = "note", std::optional<int64_t> reply_to = std::nullopt) {
    return Send(*store_, from, to, body, kind, reply_to);
  }

  // Keeps the order of the input, so comparing two id lists checks the order of the messages as
  // well as which ones are there.
  std::vector<int64_t> ids(const std::vector<Message>& messages) {
    std::vector<int64_t> out;
    for (const auto& m : messages) out.push_back(m.ID);
    return out;
  }

  int64_t room_ = 0, other_ = 0;
  Caller alice_, bob_, carol_, dave_, eve_;
};

TEST_F(Messages, ResolveNames) {
  struct Case {
    std::string name;
    std::vector<std::string> input;
    bool allow_all;
    std::vector<std::string> want;  // empty: a refusal is expected
    int status = 0;
    std::string code, message;
  };
  // In the first row "@bob" loses its sign and "  bob\t" its blanks, so both become bob and count
  // once; the result is sorted, with alice first although she was named last. The rows with "@all"
  // show that names are looked up from left to right: nosuch is refused before it and ignored
  // after it.
  std::vector<Case> cases = {
      {"at sign, blanks and order", {"@bob", "  bob\t", "alice"}, true, {"alice", "bob"}},
      {"people are recipients too", {"carol"}, true, {"carol"}},
      {"all stops the scan", {"bob", "@all", "nosuch"}, true, {"*"}},
      {"bare all", {"all"}, true, {"*"}},
      {"names before all are checked", {"nosuch", "@all"}, true, {}, 404, "unknown_recipient",
       "nobody named nosuch in this room"},
      {"all where it is refused", {"bob", "@all"}, false, {}, 400, "bad_recipient", "@all is not allowed here"},
      {"no shorthand for oneself", {"@me"}, true, {}, 404, "unknown_recipient", "nobody named me in this room"},
      {"only one at sign is removed", {"@@bob"}, true, {}, 404, "unknown_recipient", "nobody named @bob in this room"},
      {"revoked actor", {"dave"}, true, {}, 404, "unknown_recipient", "nobody named dave in this room"},
      {"actor of another room", {"eve"}, true, {}, 404, "unknown_recipient", "nobody named eve in this room"},
      {"names match exactly", {"Bob"}, true, {}, 404, "unknown_recipient", "nobody named Bob in this room"},
      {"empty list", {}, true, {}, 400, "bad_recipient", "name at least one recipient"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call is wrapped so that one lambda serves both branches: called directly where names are
    // wanted, or handed to refusal, which runs it and returns the Error.
    auto run = [&] { return store_->Read([&](Q& q) { return resolve(q, room_, c.input, c.allow_all); }); };
    // An empty want can stand for a refusal because a successful resolve has at least one name to
    // give: an empty input list is itself refused.
    if (!c.want.empty()) {
      EXPECT_EQ(run(), c.want);
      continue;
    }
    Error e = refusal(run);
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
  }
}

TEST_F(Messages, SendStoresTheMessageAndAnnouncesIt) {
  // Bob is named twice, with and without the sign, to show that the stored list, the event and the
  // message read back hold him once.
  Sent s = send(alice_, {"@bob", "carol", "bob"}, "look at <this> & that", "question");
  EXPECT_EQ(s.Thread, s.ID);
  store_->Read([&](Q& q) {
    auto rows = q.query(
        "SELECT room_id, thread_id, sender, recipients, kind, body, reply_to FROM messages WHERE id=?", s.ID);
    // A failed ASSERT inside the lambda leaves only the lambda, which is enough to keep the column
    // reads below from running without a row. The check after the Read still runs.
    ASSERT_TRUE(rows.next());
    EXPECT_EQ(rows.i64(0), room_);
    EXPECT_EQ(rows.i64(1), s.ID);
    EXPECT_EQ(rows.text(2), "alice");
    // Compared as raw text, which pins the stored form: a compact JSON array without blanks.
    EXPECT_EQ(rows.text(3), R"(["bob","carol"])");
    EXPECT_EQ(rows.text(4), "question");
    EXPECT_EQ(rows.text(5), "look at <this> & that");
    EXPECT_TRUE(rows.null(6));
    // Seq is the key of the event written for this message, so the lookup finds that event even
    // though other events may share the table.
    auto ev = q.query("SELECT seq, room_id, actor, kind, subject, recipients, payload FROM events WHERE seq=?", s.Seq);
    ASSERT_TRUE(ev.next());
    EXPECT_EQ(ev.i64(1), room_);
    EXPECT_EQ(ev.text(2), "alice");
    EXPECT_EQ(ev.text(3), "msg.new");
    EXPECT_EQ(ev.text(4), "msg:" + std::to_string(s.ID));
    EXPECT_EQ(fromJSONList(ev.text(5)), (std::vector<std::string>{"bob", "carol"}));
    // Parsed before comparing, so the order of the keys does not matter. The set of keys does:
    // reply_to has to be present as null when the message answers nothing.
    EXPECT_EQ(fromJSON(ev.text(6)), (nlohmann::json{{"id", s.ID},
                                                     {"thread", s.ID},
                                                     {"kind", "question"},
                                                     {"reply_to", nullptr},
                                                     {"preview", "look at <this> & that"}}));
  });
  EXPECT_EQ(GetMessage(*store_, carol_, s.ID).To, (std::vector<std::string>{"bob", "carol"}));
}

TEST_F(Messages, RefusalsComeInOrderAndLeaveNothing) {
  // A message that exists, but in eve's room. Replying to it from room r must be refused just as
  // for an id that does not exist.
  int64_t foreign = send(eve_, {"eve"}).ID;
  // Built to trip the secret check: 47 bytes, 4 of prefix and 43 of filler. The case for 4097
  // bytes pads it with 4050 more, so it breaks the length rule and the secret rule together and
  // shows which one answers.
  const std::string token = "kiv_" + std::string(43, 'x');
  struct Case {
    std::string name;
    std::vector<std::string> to;
    std::string body, kind;
    // An empty optional means no reply, while 0 is a value like any other and must be looked up.
    // The case for message 0 fails if the two are ever confused.
    std::optional<int64_t> reply_to;
    int status;
    std::string code, message;
  };
  // Several rows break more than one rule at once, and the code expected is that of the rule
  // checked first. The first row has a bad kind, an empty body and an unknown recipient, and
  // bad_kind wins. Read together they fix the order: kind, length, secret, recipients, reply.
  std::vector<Case> cases = {
      {"unknown kind before the body", {"nosuch"}, "", "memo", {}, 400, "bad_kind",
       "kind must be note, question, answer or handoff"},
      {"kinds match exactly", {"bob"}, "hi", "Note", {}, 400, "bad_kind",
       "kind must be note, question, answer or handoff"},
      {"empty body", {"bob"}, "", "note", {}, 400, "too_long",
       "a message holds 1 to 4096 bytes; put longer text in a doc or file"},
      {"4097 bytes before the secret check", {"bob"}, token + std::string(4097 - token.size(), 'a'), "note", {}, 400,
       "too_long", "a message holds 1 to 4096 bytes; put longer text in a doc or file"},
      {"bytes, not characters", {"bob"}, "a" + [] {
         std::string s;
         // 2048 characters of two bytes make 4096, and the leading "a" makes 4097 bytes in just
         // 2049 characters. A limit that counted characters would let this body through.
         for (int i = 0; i < 2048; ++i) s += "\xc3\xa9";
         return s;
       }(),
       "note", {}, 400, "too_long", "a message holds 1 to 4096 bytes; put longer text in a doc or file"},
      {"secret before the recipients", {"nosuch"}, "my token is " + token, "note", {}, 400, "looks_secret", ""},
      {"unknown recipient before the reply", {"nosuch"}, "hi", "note", foreign, 404, "unknown_recipient",
       "nobody named nosuch in this room"},
      {"reply to another room's message", {"bob"}, "hi", "answer", foreign, 404, "not_found",
       "no message " + std::to_string(foreign)},
      {"reply to message 0", {"bob"}, "hi", "answer", 0, 404, "not_found", "no message 0"},
      {"reply to a missing message", {"bob"}, "hi", "answer", 999999, 404, "not_found", "no message 999999"},
  };
  // Taken after eve's message was sent, so that her message and its event belong to the baseline
  // and any growth comes from a refused send.
  int64_t messages = count("messages"), events = count("events");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = refusal([&] { send(alice_, c.to, c.body, c.kind, c.reply_to); });
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.code(), c.code);
    // Only the start of this message is checked, which is why its row in the table leaves the text
    // empty.
    if (c.code == "looks_secret") EXPECT_TRUE(e.message().starts_with("refused the message: ")) << e.message();
    else EXPECT_EQ(e.message(), c.message);
  }
  EXPECT_EQ(count("messages"), messages);
  EXPECT_EQ(count("events"), events);
  // Eve's accepted send is covered here too: sending adds no row to reads, not even for a sender
  // who names herself.
  EXPECT_EQ(count("reads"), 0);
}

TEST_F(Messages, BodyLimitCountsBytes) {
  std::string two_byte;
  // 2048 times two bytes is exactly 4096, the longest body accepted. Together with 4096 single
  // bytes and a body of one byte, this covers both ends of the range from the accepted side.
  for (int i = 0; i < 2048; ++i) two_byte += "\xc3\xa9";
  for (const std::string& body : {std::string(4096, 'a'), two_byte, std::string("x")}) {
    Sent s = send(alice_, {"bob"}, body);
    EXPECT_EQ(GetMessage(*store_, bob_, s.ID).Body, body);
  }
}

TEST_F(Messages, PreviewHoldsTheFirst160CharactersWhole) {
  // Characters of one to four bytes, so that any cut by bytes would land inside one.
  const std::vector<std::string> chars = {"a", "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80"};
  // The body has 300 characters in 75 rounds of 1+2+3+4 bytes, 750 bytes in all and well under the
  // body limit. The wanted preview is the first 40 rounds: 160 characters in 400 bytes.
  std::string body, want;
  for (int i = 0; i < 300; ++i) {
    body += chars[i % 4];
    if (i < 160) want += chars[i % 4];
  }
  // Sends the text and takes the preview from the stored event, since Sent does not need to carry
  // it.
  auto preview = [&](const std::string& text) {
    Sent s = send(alice_, {"bob"}, text);
    return store_->Read([&](Q& q) {
      return fromJSON(*q.one<std::string>("SELECT payload FROM events WHERE seq=?", s.Seq))["preview"];
    });
  };
  EXPECT_EQ(preview(body), want);
  // Exactly 160 characters come back unchanged, so the cut starts at the 161st and nothing is
  // appended to mark it.
  EXPECT_EQ(preview(want), want);
  EXPECT_EQ(preview("short"), "short");
}

TEST_F(Messages, RepliesJoinTheFirstMessagesThread) {
  Sent first = send(alice_, {"bob"}, "q?", "question");
  Sent reply = send(bob_, {"alice"}, "a", "answer", first.ID);
  // Answers the reply and not the first message. Its thread must still be the first message's,
  // while ReplyTo keeps the direct parent; the two would be the same id in a thread of only two
  // messages.
  Sent again = send(alice_, {"bob"}, "thanks", "note", reply.ID);
  // Without reply_to a new thread begins, even between people who already share one.
  Sent other = send(bob_, {"@all"}, "new topic");
  EXPECT_EQ(reply.Thread, first.ID);
  EXPECT_EQ(again.Thread, first.ID);
  EXPECT_EQ(other.Thread, other.ID);
  EXPECT_EQ(GetMessage(*store_, alice_, again.ID).ReplyTo, reply.ID);
  auto payload = store_->Read(
      [&](Q& q) { return fromJSON(*q.one<std::string>("SELECT payload FROM events WHERE seq=?", again.Seq)); });
  EXPECT_EQ(payload["thread"], first.ID);
  EXPECT_EQ(payload["reply_to"], reply.ID);
  // Carol is named in none of the three messages and still gets the thread whole, oldest first.
  EXPECT_EQ(ids(Thread(*store_, carol_, first.ID, false)), (std::vector<int64_t>{first.ID, reply.ID, again.ID}));
}

TEST_F(Messages, DailyLimitCountsTheLast24HoursOfTheRoom) {
  // The open store is released before the same directory is opened again with other limits. The
  // rooms and actors are on disk, so the ids and callers made by seed remain valid.
  store_.reset();
  Limits limits;
  limits.MessagesPerDay = 3;
  store_ = Store::Open(dir_.path(), 1 << 30, limits);
  for (int i = 0; i < 3; ++i) send(alice_, {"bob"});
  int64_t events = count("events");
  // The reply target does not exist, so this send breaks two rules. The 429 shows that the daily
  // limit is checked before the reply is looked up.
  Error e = refusal([&] { send(bob_, {"alice"}, "hi", "note", int64_t{999999}); });
  EXPECT_EQ(e.status(), 429);
  EXPECT_EQ(e.code(), "message_limit");
  EXPECT_EQ(e.message(), "this room has sent 3 messages in 24 hours, its limit");
  EXPECT_EQ(count("messages"), 3);
  EXPECT_EQ(count("events"), events);

  // Another room has a window of its own.
  send(eve_, {"eve"});

  // A message just older than the window no longer counts.
  store_->Write([&](Tx& tx) {
    // 86401 is 24 hours in seconds plus one. Moving the oldest of the three messages there leaves
    // two in the window.
    tx.exec("UPDATE messages SET ts=? WHERE id=(SELECT min(id) FROM messages WHERE room_id=?)", Now() - 86401,
            room_);
  });
  // This send brings the window from two back to three, so the next one is refused again: the aged
  // message freed exactly one place.
  send(bob_, {"alice"});
  EXPECT_EQ(refusal([&] { send(bob_, {"alice"}); }).code(), "message_limit");
}

// The count of the day's messages kept for each room stays what a fresh count gives, whatever
// happens to the messages between sends and whichever way the window's edge moves.
TEST_F(Messages, DailyCountKeptForTheRoomMatchesTheMessages) {
  // Sets each room's stored count beside a fresh count over the stored edge of the same row. Using
  // w.cut and not the clock keeps the comparison exact however long the test takes. The edge
  // itself is outside: a message with ts equal to cut does not count.
  auto expectKeptCountsExact = [&](const char* after) {
    SCOPED_TRACE(after);
    auto rows = store_->Read([](Q& q) {
      std::vector<std::pair<int64_t, int64_t>> out;
      auto r = q.query(
          "SELECT sent, (SELECT count(*) FROM messages m WHERE m.room_id=w.room_id AND m.ts>w.cut) FROM "
          "message_windows w");
      while (r.next()) out.emplace_back(r.i64(0), r.i64(1));
      return out;
    });
    // With no rows the loop below would compare nothing and the test would pass without having
    // checked a count.
    ASSERT_FALSE(rows.empty());
    for (auto [kept, counted] : rows) EXPECT_EQ(kept, counted);
  };
  // Runs one statement directly, without going through Send. The kept counts have to follow
  // changes made this way as well.
  auto write = [&](const std::string& sql, auto... args) { store_->Write([&](Tx& tx) { tx.exec(sql, args...); }); };
  // Hides the fixture's ids helper inside this test; here the name is the list of message ids.
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(send(alice_, {"bob"}).ID);
  send(eve_, {"eve"});
  expectKeptCountsExact("sends");
  write("DELETE FROM messages WHERE id=?", ids[0]);
  write("UPDATE messages SET room_id=? WHERE id=?", other_, ids[1]);
  // One second past the window as seen from now. It follows a deletion and a move, so the checks
  // cover a message leaving the table, changing rooms and changing its time.
  write("UPDATE messages SET ts=? WHERE id=?", Now() - kMessageWindowSeconds - 1, ids[2]);
  // Checked before another send, so the counts must already be right after the raw statements and
  // cannot wait for the next send to repair them.
  expectKeptCountsExact("a deletion, a move to another room and a message aged out");
  send(alice_, {"bob"});
  send(eve_, {"eve"});
  expectKeptCountsExact("the next sends");
  // The last send's edge an hour later than the clock now gives, and a message between the two.
  write("UPDATE message_windows SET cut=cut+3600 WHERE room_id=?", room_);
  // With the edge pushed 3600 seconds forward, a message 1800 seconds inside the true window falls
  // outside the kept one.
  write("UPDATE messages SET ts=? WHERE id=?", Now() - kMessageWindowSeconds + 1800, ids[3]);
  expectKeptCountsExact("the clock going back");
  // This send works out the edge afresh and so moves it back. The message at 1800 seconds is
  // inside again and has to be counted once more, or the kept number would come out one short.
  send(alice_, {"bob"});
  expectKeptCountsExact("a send after the clock went back");
}

TEST_F(Messages, InboxPagesMarkAndPeek) {
  std::vector<int64_t> sent;
  // Even numbers go to everybody and odd ones to bob: 13 messages to @all and 12 to bob alone, 25
  // in his inbox.
  for (int i = 0; i < 25; ++i) sent.push_back(send(alice_, {i % 2 ? "bob" : "@all"}).ID);
  send(alice_, {"carol"});       // not for bob
  send(bob_, {"@all"});          // bob's own
  send(eve_, {"eve"});           // another room

  InboxResult peek = Inbox(*store_, bob_, false, 10);
  EXPECT_EQ(peek.Unread, 25);
  EXPECT_EQ(ids(peek.Messages), std::vector<int64_t>(sent.begin(), sent.begin() + 10));
  InboxResult peek_again = Inbox(*store_, bob_, false, 10);
  EXPECT_EQ(peek_again.Unread, 25);
  EXPECT_EQ(ids(peek_again.Messages), ids(peek.Messages));

  InboxResult page = Inbox(*store_, bob_, true, 10);
  // A marking read reports what is left after its page: 25 less the 10 just shown. A peek marks
  // nothing and so reports the full 25.
  EXPECT_EQ(page.Unread, 15);
  EXPECT_EQ(ids(page.Messages), ids(peek.Messages));
  page = Inbox(*store_, bob_, true, 10);
  EXPECT_EQ(page.Unread, 5);
  EXPECT_EQ(ids(page.Messages), std::vector<int64_t>(sent.begin() + 10, sent.begin() + 20));
  // Marks belong to the reader: carol's view of the @all messages is untouched.
  EXPECT_EQ(Inbox(*store_, carol_, false, 50).Unread, 13 + 1 + 1);

  page = Inbox(*store_, bob_, true, 10);
  EXPECT_EQ(page.Unread, 0);
  EXPECT_EQ(page.Messages.size(), 5u);
  page = Inbox(*store_, bob_, true, 10);
  EXPECT_EQ(page.Unread, 0);
  EXPECT_TRUE(page.Messages.empty());
}

TEST_F(Messages, InboxPageSize) {
  for (int i = 0; i < 60; ++i) send(alice_, {"bob"});
  // A limit outside 1 to 50 falls back to a page of 10 and is not moved to the nearest bound: 51
  // gives 10, not 50. The inbox holds 60 messages so that even the largest page is filled and the
  // count of 60 differs from the page size.
  for (auto [limit, want] : std::vector<std::pair<int64_t, size_t>>{{0, 10}, {-1, 10}, {51, 10}, {1, 1}, {50, 50}}) {
    SCOPED_TRACE(limit);
    InboxResult r = Inbox(*store_, bob_, false, limit);
    EXPECT_EQ(r.Messages.size(), want);
    EXPECT_EQ(r.Unread, 60);
  }
}

TEST_F(Messages, OwnMessagesNeverReachOnesInbox) {
  send(carol_, {"@all"});
  // Naming oneself outright makes no difference; the sender is left out however the message was
  // addressed.
  send(carol_, {"carol"});
  EXPECT_EQ(Inbox(*store_, carol_, false, 10).Unread, 0);
  EXPECT_EQ(Unread(*store_, carol_).Unread, 0);
  // The same @all message does reach bob, and the one carol sent to herself does not.
  EXPECT_EQ(Inbox(*store_, bob_, false, 10).Unread, 1);
}

TEST_F(Messages, UnreadSummarisesWithoutMarking) {
  int64_t a = send(alice_, {"bob"}, "q1", "question").ID;
  int64_t b = send(carol_, {"@all"}, "n").ID;
  int64_t c = send(alice_, {"bob", "carol"}, "q2", "question").ID;
  // A question in the same room from a sender bob does hear from. If it slipped in, his unread
  // count, ids, senders and questions would all be off by one.
  send(alice_, {"carol"}, "not for bob", "question");
  UnreadSummary s = Unread(*store_, bob_);
  EXPECT_EQ(s.Unread, 3);
  EXPECT_EQ(s.IDs, (std::vector<int64_t>{a, b, c}));
  EXPECT_EQ(s.From, (std::map<std::string, int64_t>{{"alice", 2}, {"carol", 1}}));
  EXPECT_EQ(s.Questions, 2);
  EXPECT_EQ(toJSONValue(s), nlohmann::json::parse(R"({"unread":3,"ids":[)" + std::to_string(a) + "," +
                                                  std::to_string(b) + "," + std::to_string(c) +
                                                  R"(],"from":{"alice":2,"carol":1},"questions":2})"));
  // The second call finds the same three messages, which shows that the first left no marks.
  EXPECT_EQ(Unread(*store_, bob_).Unread, 3);
  // A reader with nothing unread still gets every key, with an empty list and an empty object in
  // place of null.
  EXPECT_EQ(toJSONValue(Unread(*store_, eve_)),
            nlohmann::json::parse(R"({"unread":0,"ids":[],"from":{},"questions":0})"));
}

TEST_F(Messages, GetMessageVisibility) {
  int64_t to_bob = send(alice_, {"bob"}).ID;
  int64_t to_all = send(alice_, {"@all"}).ID;
  int64_t foreign = send(eve_, {"eve"}).ID;
  // Unlike bob, zed is named in no message and is reached only through @all; unlike carol, zed is
  // not a person.
  Caller zed = actor(room_, "zed");
  struct Case {
    const Caller* reader;
    int64_t id;
    bool visible;
  };
  std::vector<Case> cases = {
      {&bob_, to_bob, true},     // a recipient
      {&alice_, to_bob, true},   // the sender
      {&zed, to_bob, false},     // an agent it does not address
      {&zed, to_all, true},      // everybody
      {&carol_, to_bob, true},   // people see every message of their room
      {&carol_, foreign, false}, // but not another room's
      {&eve_, to_all, false},
      {&bob_, 999999, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reader->Name + " reads " + std::to_string(c.id));
    if (c.visible) {
      EXPECT_EQ(GetMessage(*store_, *c.reader, c.id).ID, c.id);
      continue;
    }
    // A hidden message, one of another room and one that does not exist all give the same 404 and
    // wording, so the answer does not tell a reader that the message is there.
    Error e = refusal([&] { GetMessage(*store_, *c.reader, c.id); });
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.code(), "not_found");
    EXPECT_EQ(e.message(), "no message " + std::to_string(c.id) + " for you");
  }
  // Bob has read his message by id above and both of his are still unread: GetMessage leaves no
  // mark.
  EXPECT_EQ(Unread(*store_, bob_).Unread, 2);
}

TEST_F(Messages, MessageJSON) {
  Sent first = send(alice_, {"bob"}, "q", "question");
  Sent reply = send(bob_, {"alice"}, "a", "answer", first.ID);
  Message m = GetMessage(*store_, alice_, reply.ID);
  nlohmann::json j = toJSONValue(m);
  EXPECT_EQ(j["id"], reply.ID);
  EXPECT_EQ(j["thread"], first.ID);
  EXPECT_EQ(j["from"], "bob");
  EXPECT_EQ(j["to"], nlohmann::json::array({"alice"}));
  EXPECT_EQ(j["kind"], "answer");
  EXPECT_EQ(j["body"], "a");
  EXPECT_EQ(j["reply_to"], first.ID);
  EXPECT_TRUE(j["ts"].is_number_float());
  EXPECT_TRUE(toJSONValue(GetMessage(*store_, alice_, first.ID))["reply_to"].is_null());
  // The eight keys looked up above are the whole object, so adding a field to the JSON means
  // changing this number.
  EXPECT_EQ(j.size(), 8u);
}

TEST_F(Messages, ThreadReadMarksEverythingItShows) {
  Sent first = send(alice_, {"carol"}, "not for bob");
  send(alice_, {"bob"}, "for bob", "note", first.ID);
  send(bob_, {"alice"}, "bob's own", "note", first.ID);
  Sent elsewhere = send(alice_, {"bob"}, "another thread");

  EXPECT_EQ(Thread(*store_, bob_, first.ID, false).size(), 3u);
  // The message for bob in this thread and the one in the other thread. The first is for carol and
  // the third is his own, so neither counts as unread.
  EXPECT_EQ(Unread(*store_, bob_).Unread, 2);
  EXPECT_EQ(Thread(*store_, bob_, first.ID, true).size(), 3u);
  EXPECT_EQ(Unread(*store_, bob_).IDs, std::vector<int64_t>{elsewhere.ID});
  // One row for each message of the thread, including the one addressed to carol and bob's own,
  // although neither was in his inbox.
  EXPECT_EQ(count("reads"), 3);
  // Marking again is harmless.
  EXPECT_EQ(Thread(*store_, bob_, first.ID, true).size(), 3u);
  EXPECT_EQ(count("reads"), 3);

  // An unknown id and an existing thread of another room are refused with the same text.
  for (int64_t id : {int64_t{999999}, send(eve_, {"eve"}).ID}) {
    Error e = refusal([&] { Thread(*store_, bob_, id, true); });
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.message(), "no thread " + std::to_string(id));
  }
  // Both refused calls asked for marking, and neither left a row behind.
  EXPECT_EQ(count("reads"), 3);
}

TEST_F(Messages, ThreadHoldsAtMost200) {
  Sent first = send(alice_, {"bob"});
  // Inserted straight into the table, which avoids 205 separate sends. With the first message the
  // thread holds 206, six more than a read returns.
  store_->Write([&](Tx& tx) {
    for (int i = 0; i < 205; ++i)
      tx.exec("INSERT INTO messages(room_id, thread_id, sender, recipients, kind, body, reply_to, ts) "
              "VALUES (?,?,?,?,?,?,?,?)",
              room_, first.ID, "alice", R"(["bob"])", "note", "x", first.ID, Now());
  });
  auto messages = Thread(*store_, bob_, first.ID, false);
  ASSERT_EQ(messages.size(), 200u);
  // The cut drops the newest messages and keeps the oldest, so the first message stays at the
  // front.
  EXPECT_EQ(messages.front().ID, first.ID);
}

TEST_F(Messages, ThreadsNewestFirst) {
  Sent a = send(alice_, {"bob"}, "a");
  Sent b = send(bob_, {"@all"}, "b");
  send(bob_, {"alice"}, "re a", "answer", a.ID);
  send(carol_, {"alice"}, "re a", "answer", a.ID);
  send(eve_, {"eve"});
  // The sends happen moments apart, so b is set back 100 seconds to make the order certain.
  // Threads are ranked by their latest message, which puts a first.
  store_->Write([&](Tx& tx) { tx.exec("UPDATE messages SET ts=ts-100 WHERE id=?", b.ID); });

  auto threads = Threads(*store_, room_, 50);
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0].ID, a.ID);
  EXPECT_EQ(threads[0].Count, 3);
  ASSERT_TRUE(threads[0].First);
  EXPECT_EQ(threads[0].First->Body, "a");
  // The order of the names is left open. Finding all three and counting two commas shows that each
  // appears once, although alice and bob both have other reasons to be in the room.
  for (auto name : {"alice", "bob", "carol"})
    EXPECT_NE(threads[0].Speakers.find(name), std::string::npos) << threads[0].Speakers;
  EXPECT_EQ(std::count(threads[0].Speakers.begin(), threads[0].Speakers.end(), ','), 2);
  EXPECT_EQ(threads[1].ID, b.ID);
  EXPECT_EQ(threads[1].Speakers, "bob");
  EXPECT_EQ(Threads(*store_, room_, 1).size(), 1u);
  EXPECT_TRUE(Threads(*store_, room("empty"), 50).empty());
}

// The thread list walks the room's messages newest first along the room index and stops
// once it has enough threads, so a thread active again moves to the front and an old one
// beyond the limit is never read.
TEST_F(Messages, ThreadsComeFromTheRecentMessagesByIndex) {
  Sent old = send(alice_, {"bob"}, "old");
  Sent mid = send(bob_, {"alice"}, "mid");
  Sent fresh = send(carol_, {"alice"}, "fresh");
  // Spreads the three threads 100 seconds apart so that their ranking does not rest on how fast
  // the test runs.
  store_->Write([&](Tx& tx) {
    tx.exec("UPDATE messages SET ts=ts-300 WHERE id=?", old.ID);
    tx.exec("UPDATE messages SET ts=ts-200 WHERE id=?", mid.ID);
    tx.exec("UPDATE messages SET ts=ts-100 WHERE id=?", fresh.ID);
  });
  send(alice_, {"bob"}, "old again", "note", old.ID);

  auto two = Threads(*store_, room_, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].ID, old.ID);
  // The limit of two is met by the recent messages, yet the count includes the first message, aged
  // by 300 seconds. Mid, last active 200 seconds ago, falls off the list behind fresh.
  EXPECT_EQ(two[0].Count, 2);
  EXPECT_EQ(two[1].ID, fresh.ID);
  // Zero means no threads here, unlike the inbox, where it selects the default page.
  EXPECT_TRUE(Threads(*store_, room_, 0).empty());

  std::string plan = store_->Read([](Q& q) {
    auto rows = q.query("EXPLAIN QUERY PLAN SELECT thread_id FROM messages WHERE room_id=? ORDER BY ts DESC, id DESC", 1);
    std::string out;
    while (rows.next()) out += rows.text(3) + "\n";
    return out;
  });
  EXPECT_NE(plan.find("messages_by_room"), std::string::npos) << plan;
  // SQLite reports a temporary B-tree when it has to sort. Its absence shows that the index
  // already delivers the rows newest first, which is what lets the walk stop early.
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

// The unread set as plainly defined, from the messages and read marks alone: in the reader's
// room, sent by someone else, naming the reader or everybody, and not marked read by it.
class UnreadEquivalence : public Messages {
 protected:
  // Works from messages and reads only and leaves out message_recipients and read_marks, so an
  // error in those tables cannot show up on both sides of the comparison. Ordering by id gives the
  // sequence expected of Unread and Inbox.
  std::vector<Message> reference(const Caller& c) {
    std::set<int64_t> read;
    std::vector<Message> all;
    store_->Read([&](Q& q) {
      auto marks = q.query("SELECT message_id FROM reads WHERE actor_id=?", c.ActorID);
      while (marks.next()) read.insert(marks.i64(0));
      auto rows = q.query("SELECT id, thread_id, sender, recipients, kind, body, reply_to, ts FROM messages "
                          "WHERE room_id=? ORDER BY id",
                          c.RoomID);
      all = scanMessages(rows);
    });
    std::vector<Message> out;
    for (auto& m : all) {
      // Everybody is stored as "*", so a message counts if its list holds either the reader's name
      // or the star.
      bool named = std::count(m.To.begin(), m.To.end(), c.Name) + std::count(m.To.begin(), m.To.end(), "*") > 0;
      if (m.From != c.Name && named && !read.contains(m.ID)) out.push_back(std::move(m));
    }
    return out;
  }

  // Only peeks, so it changes no marks and can be called between any two steps of the traffic.
  void expectSameAsReference(const Caller& c) {
    SCOPED_TRACE(c.Name);
    std::vector<Message> want = reference(c);
    UnreadSummary summary = Unread(*store_, c);
    EXPECT_EQ(summary.IDs, ids(want));
    EXPECT_EQ(summary.Unread, static_cast<int64_t>(want.size()));
    std::map<std::string, int64_t> from;
    int64_t questions = 0;
    for (const auto& m : want) {
      ++from[m.From];
      questions += m.Kind == "question";
    }
    // Whole maps are compared, so a sender with nothing unread must be missing from the summary
    // and not be listed with zero.
    EXPECT_EQ(summary.From, from);
    EXPECT_EQ(summary.Questions, questions);
    InboxResult peek = Inbox(*store_, c, false, kMaxInboxPage);
    EXPECT_EQ(peek.Unread, static_cast<int64_t>(want.size()));
    // Cut to one page only after the full size has been compared with the unread count, since the
    // count covers everything and the messages just the page.
    want.resize(std::min(want.size(), static_cast<size_t>(kMaxInboxPage)));
    EXPECT_EQ(ids(peek.Messages), ids(want));
    // Guards back() against empty lists and pages of different length, which the check above has
    // already reported. The last message is then compared in full, where the others are compared
    // by id.
    if (!want.empty() && peek.Messages.size() == want.size()) {
      EXPECT_EQ(toJSONValue(peek.Messages.back()), toJSONValue(want.back()));
    }
  }
};

TEST_F(UnreadEquivalence, RandomTrafficMatchesThePlainDefinition) {
  // A fixed seed repeats the same traffic on every run, so a failing step number can be
  // reproduced.
  std::mt19937 random(20261215);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  const std::vector<Caller*> people = {&alice_, &bob_, &carol_};
  const std::vector<std::string> names = {"alice", "bob", "carol"};
  std::vector<int64_t> threads;
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    Caller& who = *people[pick(people.size())];
    // Of 20 values, 12 send, 4 read the inbox with marking, 2 read a thread with marking and 2
    // compare. While there is no thread yet, the thread values compare as well.
    size_t op = pick(20);
    if (op < 12) {
      std::vector<std::string> to;
      if (pick(4) == 0) {
        to = {"@all"};
      } else {
        for (const auto& n : names)
          if (pick(2)) to.push_back(n);  // may name the sender itself
        // All three coin tosses may miss, and an empty list would be refused by Send.
        if (to.empty()) to.push_back(names[pick(names.size())]);
      }
      std::optional<int64_t> reply;
      if (!threads.empty() && pick(3) == 0) reply = threads[pick(threads.size())];
      Sent sent = send(who, to, "m" + std::to_string(step), kMessageKinds[pick(kMessageKinds.size())], reply);
      // A thread's id is the id of its first message, so the entries serve both as reply targets
      // and as threads to read. Replies add their thread again, which makes busy threads likelier
      // to be picked.
      threads.push_back(sent.Thread);
      if (pick(10) == 0) send(eve_, {"@all"});  // another room's traffic
    } else if (op < 16) {
      // Gives 0 to 59; 0 and 51 to 59 fall back to the default page.
      int64_t limit = static_cast<int64_t>(pick(60));  // includes page sizes out of range
      // Has to be taken before the call below, which marks its page. What it then reports as
      // unread must be this number less the page.
      size_t before = reference(who).size();
      InboxResult page = Inbox(*store_, who, true, limit);
      EXPECT_EQ(page.Unread, static_cast<int64_t>(before - page.Messages.size()));
    } else if (op < 18 && !threads.empty()) {
      Thread(*store_, who, threads[pick(threads.size())], true);  // marks out of order
    } else {
      // Checks everyone and not just the one who acted, so a mark that leaked to another reader
      // would be noticed.
      for (Caller* c : people) expectSameAsReference(*c);
    }
  }
  for (Caller* c : people) expectSameAsReference(*c);
  // Reading everything leaves nothing, however the marks were made.
  for (Caller* c : people) {
    // Each round marks the page it returns, so the inbox shrinks until a page comes back empty.
    while (!Inbox(*store_, *c, true, kMaxInboxPage).Messages.empty()) {
    }
    expectSameAsReference(*c);
    EXPECT_EQ(Unread(*store_, *c).Unread, 0);
  }
}

TEST_F(UnreadEquivalence, OpeningAnOlderDatabaseFillsTheRecipientsOnce) {
  send(alice_, {"bob", "carol"});
  send(bob_, {"@all"});
  send(carol_, {"alice", "carol"});
  send(eve_, {"@all"});
  // Marks alice's message as read by bob, so the reopened database has a mark to honour. If it
  // were lost, the message would turn up in his unread list again.
  Inbox(*store_, bob_, true, 1);
  std::map<std::string, std::vector<int64_t>> before;
  for (Caller* c : {&alice_, &bob_, &carol_, &eve_}) before[c->Name] = Unread(*store_, *c).IDs;
  // A database from before the recipients table and the read marks existed.
  store_.reset();
  {
    // The store is closed before this and the block closes the connection again, so the tables are
    // dropped while no store has the database open.
    Db db(dir_.path() + "/kiv.db");
    db.script("DROP TABLE message_recipients; DROP TABLE read_marks;");
  }
  // The first opening has to fill the recipients. The second finds them filled and must not add
  // them again.
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open);
    store_ = Store::Open(dir_.path(), 1 << 30, Limits{});
    // Two names, @all, two names, @all: six rows. Everybody takes a single row and is not spread
    // over the actors of the room.
    EXPECT_EQ(count("message_recipients"), 2 + 1 + 2 + 1);
    for (Caller* c : {&alice_, &bob_, &carol_, &eve_}) {
      EXPECT_EQ(Unread(*store_, *c).IDs, before[c->Name]) << c->Name;
      expectSameAsReference(*c);
    }
    store_.reset();
  }
  // The loop leaves store_ empty, so the fixture is given an open store again before the test
  // ends.
  store_ = Store::Open(dir_.path(), 1 << 30, Limits{});
}

}  // namespace
}  // namespace kiv::store
