// The room's content tabs through the server's routes: who may post each form, the CSRF
// token on every post, where each form leads, what each page shows, and refusals that change
// nothing (forged slugs, ids and paths, oversized fields, chunk files gone from disk).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/clock.hpp"
#include "base/sha256.hpp"
#include "server/room_fixture.hpp"
#include "web/console_request.hpp"
#include "server/web/content.hpp"
#include "server/web/funcs.hpp"
#include "store/accounts.hpp"
#include "store/content.hpp"
#include "store/docs.hpp"
#include "store/files.hpp"
#include "store/leases.hpp"
#include "store/delivery.hpp"
#include "store/messages.hpp"
#include "store/proposals.hpp"

namespace kiv::web {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }


// A person signed in to the console, with their actor in the room.
struct Person {
  // The session's ID goes into the cookie and its CSRF value into the form, while the caller is
  // what direct store calls take to act as the same person.
  store::NewWebSession session;
  store::Caller caller;
};

// Sets up a room with three signed-in people, one for each role, and an agent that acts through
// the store alone. Tests usually work from one side and check on the other: a form is posted and
// the store is read, or the agent changes something in the store and a page is fetched. Refusals
// are checked by comparing row counts from before and after.
class ContentPages : public server::RoomFixture {
 protected:
  void SetUp() override {
    openConsole("Team Room");
    owner_ = {store::CreateWebSession(*store_, person_.UserID), person_};
    member_ = join("m@example.com", "member");
    viewer_ = join("v@example.com", "viewer");
    // The agent behind the fixture's token, which pages and messages call "ann". It has no web
    // session, so its actions go straight to the store.
    ann_ = store::Authenticate(*store_, token_, slug_);
    base_ = "/r/" + slug_;
  }

  // Creates an account, makes it a member with the given role and signs it in. The membership must
  // be committed before RoomForUser runs, since that call gives the caller for this user in this
  // room.
  Person join(const std::string& email, const std::string& role) {
    int64_t id = store_->Write([&](store::Tx& tx) {
      tx.exec("INSERT INTO users(email, created_at) VALUES (?, 1)", email);
      // Read right after the insert, because another insert would change what lastId gives.
      int64_t user = tx.lastId();
      store::addMember(tx, room_, user, email, role);
      return user;
    });
    return {store::CreateWebSession(*store_, id), store::RoomForUser(*store_, slug_, id).first};
  }

  // The query in the target is decoded by consoleRequest, but the path is not, so a blank or ".."
  // in a path reaches the server as written.
  http::Response get(const std::string& target, const Person& who) {
    auto r = consoleRequest("GET", target, "", who.session.ID);
    return server_->Serve(r);
  }
  // Posts the form with the person's token first.
  http::Response post(const std::string& target, const std::string& fields, const Person& who) {
    // The fields must already be form-encoded, for example "%40ann" for "@ann", because they are
    // joined to the token as they are.
    auto r = consoleRequest("POST", target, "csrf=" + who.session.CSRF + "&" + fields, who.session.ID);
    return server_->Serve(r);
  }

  // The table name becomes part of the SQL text, as a name cannot be a bound parameter, so callers
  // pass fixed names. All rows count, whichever room they belong to.
  int64_t count(const std::string& table) {
    return store_->Read([&](store::Q& q) { return *q.one<int64_t>("SELECT count(*) FROM " + table); });
  }
  // Tests take this number before a refused action and again after it; an equal number shows that
  // the refusal recorded nothing.
  int64_t events() { return count("events"); }

  // A blob of the room in chunks of at most `chunk` bytes; gives its address.
  std::string blob(const std::string& content, const std::string& kind = "file", const std::string& tag = "",
                   size_t chunk = 1 << 20) {
    std::vector<std::string> chunks;
    // The second condition lets empty content through once, so a blob has at least one chunk, if
    // an empty one. With a chunk size of 4 the 13 bytes of "one-two-three" become "one-", "two-",
    // "thre" and "e".
    for (size_t at = 0; at < content.size() || chunks.empty(); at += chunk) {
      std::string part = content.substr(at, chunk);
      std::string sha = Sha256Hex(part);
      // How far the current chunk has been read. The callback may be called several times: it
      // copies at most cap bytes, moves this forward and returns 0 once the chunk is used up,
      // which ends the reading.
      size_t read = 0;
      store::PutChunk(*store_, ann_, sha, [&](char* buf, size_t cap) {
        size_t n = std::min(cap, part.size() - read);
        std::copy_n(part.data() + read, n, buf);
        read += n;
        return n;
      });
      chunks.push_back(sha);
      if (content.empty()) break;
    }
    std::string sha = Sha256Hex(content);
    // The blob's address is the hash of the whole content, not of its chunks. The commit comes
    // after every chunk has been stored and lists them in content order, which is the order
    // downloads join them in.
    store::CommitBlob(*store_, ann_, sha, static_cast<int64_t>(content.size()), chunks, kind, tag);
    return sha;
  }
  std::string file(const std::string& path, const std::string& content, const std::string& message = "") {
    std::string sha = blob(content);
    // Binding with no base version and the flag set goes through whatever the path holds, so
    // calling this again for the same path adds the next version.
    store::BindFile(*store_, ann_, path, sha, std::nullopt, true, message);
    return sha;
  }

  Person owner_, member_, viewer_;
  store::Caller ann_;
  std::string base_;
};

// ---- threads

TEST_F(ContentPages, PostingOpensAThreadAndARepliesLandsOnItsAnchor) {
  // The page is first read with no messages, to see the empty note, the agent offered as a
  // recipient and the name the owner will send under.
  auto empty = get(base_ + "/threads", owner_);
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(contains(empty.body, "<title>Threads · Team Room</title>"));
  EXPECT_TRUE(contains(empty.body, "No conversations yet"));
  EXPECT_TRUE(contains(empty.body, "<option value=\"@ann\">"));
  EXPECT_TRUE(contains(empty.body, "Send as " + owner_.caller.Name));

  // Decoded, the recipients are "@ann, " and the member's name, and the body has blanks around it.
  // The store must end up with bare names in the order typed and with the trimmed text.
  auto sent = post(base_ + "/messages", "to=%40ann%2C+" + member_.caller.Name + "&kind=question&body=++which+port%3F++",
                   owner_);
  ASSERT_EQ(sent.status, 303) << sent.body;
  // Reading the inbox this way does not take the message out: the second read below still counts
  // it and finds the reply at index 1.
  auto first = store::Inbox(*store_, ann_, false, 10).Messages;
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Body, "which port?");
  EXPECT_EQ(first[0].Kind, "question");
  EXPECT_EQ(first[0].To, (std::vector<std::string>{"ann", member_.caller.Name}));
  std::string thread = std::to_string(first[0].Thread);
  // The redirect leads to the new message's own anchor inside its thread, so the sender lands on
  // what was just written.
  EXPECT_EQ(sent.header("Location"), base_ + "/threads/" + thread + "#m" + std::to_string(first[0].ID));

  auto list = get(base_ + "/threads", owner_);
  EXPECT_TRUE(contains(list.body, "href=\"" + base_ + "/threads/" + thread + "\""));
  EXPECT_TRUE(contains(list.body, "which port?"));
  EXPECT_TRUE(contains(list.body, "1 message(s)"));

  // The agent answers; the thread page offers the reply to the opener after the last message.
  auto answer = store::Send(*store_, ann_, {owner_.caller.Name}, "8080", "answer", first[0].ID);
  auto page = get(base_ + "/threads/" + thread, owner_);
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, "id=\"m" + std::to_string(answer.ID) + "\""));
  EXPECT_TRUE(contains(page.body, "class=\"message mine\""));
  EXPECT_TRUE(contains(page.body, "name=\"reply_to\" value=\"" + std::to_string(answer.ID) + "\""));
  EXPECT_TRUE(contains(page.body, "name=\"to\" value=\"@" + owner_.caller.Name + "\""));
  EXPECT_TRUE(contains(page.body, "Reply as " + owner_.caller.Name));
  // Opening the thread read it for the person's actor.
  EXPECT_EQ(store::Unread(*store_, owner_.caller).Unread, 0);

  // The reply names the agent's answer, not the opener, and still has to land in the same thread:
  // the address keeps the thread's number and only the anchor is new.
  auto reply = post(base_ + "/messages",
                    "reply_to=" + std::to_string(answer.ID) + "&to=%40ann&kind=answer&body=thanks", owner_);
  ASSERT_EQ(reply.status, 303);
  auto inbox = store::Inbox(*store_, ann_, false, 10).Messages;
  ASSERT_EQ(inbox.size(), 2u);
  EXPECT_EQ(inbox[1].Body, "thanks");
  EXPECT_EQ(inbox[1].ReplyTo, answer.ID);
  EXPECT_EQ(reply.header("Location"), base_ + "/threads/" + thread + "#m" + std::to_string(inbox[1].ID));

  // An unparsable reply_to opens a thread of its own; an empty kind is a note.
  auto loose = post(base_ + "/messages", "reply_to=abc&to=ann&kind=&body=hello", owner_);
  ASSERT_EQ(loose.status, 303);
  auto last = store::Inbox(*store_, ann_, false, 10).Messages.back();
  // A message that opens a thread gives the thread its own id, so equal ids show that the bad
  // reply_to was dropped and not attached to some other thread.
  EXPECT_EQ(last.Thread, last.ID);
  EXPECT_EQ(last.Kind, "note");
}

TEST_F(ContentPages, ThreadPagesMarkEachReadersStepAndPagesCountWhatWaits) {
  // One message to two people, with an acknowledgement asked for, so that their steps can move
  // apart: the owner opens the page while the member does nothing yet.
  auto sent = store::Send(*store_, ann_, {owner_.caller.Name, member_.caller.Name}, "deploy now?", "question",
                          std::nullopt, {.Ack = true});
  std::string thread = base_ + "/threads/" + std::to_string(sent.Thread);
  // Every page of the room counts the messages waiting for the person.
  auto files = get(base_ + "/files", member_);
  EXPECT_TRUE(contains(files.body, "1 waiting for you")) << files.body;

  // The owner sees every reader's step; opening the page read it for the owner.
  auto page = get(thread, owner_);
  EXPECT_TRUE(contains(page.body, "class=\"mark read\"")) << page.body;
  EXPECT_TRUE(contains(page.body, owner_.caller.Name + ": read"));
  EXPECT_TRUE(contains(page.body, member_.caller.Name + ": sent"));
  // Acknowledged through the store without the member opening the page, so the mark goes straight
  // from sent to acknowledged.
  store::Ack(*store_, member_.caller, sent.ID);
  EXPECT_TRUE(contains(get(thread, owner_).body, member_.caller.Name + ": acknowledged"));

  // Another reader sees only its own entry.
  auto own = get(thread, member_);
  EXPECT_TRUE(contains(own.body, member_.caller.Name + ": acknowledged"));
  EXPECT_FALSE(contains(own.body, owner_.caller.Name + ": read"));
  // By now the member has acknowledged the message and opened its thread, so the note disappears
  // from the other tabs as well.
  EXPECT_FALSE(contains(get(base_ + "/files", member_).body, "waiting for you"));
}

TEST_F(ContentPages, ViewersReadThreadsButGetNoFormsAndCannotPost) {
  auto sent = store::Send(*store_, ann_, {"@all"}, "status: green", "note", std::nullopt);
  for (const std::string& target : {base_ + "/threads", base_ + "/threads/" + std::to_string(sent.Thread)}) {
    SCOPED_TRACE(target);
    auto page = get(target, viewer_);
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.body, "status: green"));
    EXPECT_FALSE(contains(page.body, "action=\"" + base_ + "/messages\""));
    // The member's page is the counterpart that proves the text searched for is right; without it
    // the check on the viewer could pass because of a misspelt action.
    EXPECT_TRUE(contains(get(target, member_).body, "action=\"" + base_ + "/messages\""));
  }
  int64_t before = count("messages");
  auto refused = post(base_ + "/messages", "to=ann&body=hi", viewer_);
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(contains(refused.body, "viewers cannot post"));
  EXPECT_EQ(count("messages"), before);
  EXPECT_EQ(post(base_ + "/messages", "to=ann&body=hi", member_).status, 303);
}

// ---- refusals that change nothing

TEST_F(ContentPages, EveryPostNeedsTheSessionsToken) {
  // The lock and the proposal exist so that the release and the vote have something real to act
  // on, which leaves the token as the reason for the refusal.
  store::Acquire(*store_, ann_, "deploy", "", 600);
  auto p = store::Propose(*store_, ann_, "Ship?", "", {}, {owner_.caller.Name}, 0, "", "");
  std::string targets[] = {base_ + "/messages", base_ + "/decisions/" + std::to_string(p.ID) + "/vote",
                           base_ + "/locks/release", base_ + "/decisions", base_ + "/docs", base_ + "/docs/plan"};
  // One body holds the fields of all the forms, and each target picks out its own. That way no row
  // is refused for an incomplete form.
  std::string fields = "to=ann&body=hi&choice=accept&name=deploy&title=T&path=plan&content=%7B%7D";
  int64_t before = events();
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    // No token at all, a wrong one, and one that is valid but belongs to the member's session. The
    // requests are built with consoleRequest because post() would put the right token in front.
    for (const std::string& csrf : {std::string(), std::string("csrf=wrong&"), "csrf=" + member_.session.CSRF + "&"}) {
      auto r = consoleRequest("POST", target, csrf + fields, owner_.session.ID);
      auto out = server_->Serve(r);
      EXPECT_EQ(out.status, 403);
      EXPECT_TRUE(contains(out.body, "this form expired"));
    }
  }
  EXPECT_EQ(events(), before);
  // The release was among the refused posts, so the lock must still be held.
  EXPECT_EQ(store::Leases(*store_, room_, "").size(), 1u);
}

TEST_F(ContentPages, ForgedSlugsIdsPathsAndFieldsGiveTheErrorPage) {
  // A thread, a document and a file are created first, so that several rows below miss something
  // real by one step: a version that is not there, or a path that would match if ".." were
  // resolved.
  auto sent = store::Send(*store_, ann_, {"@all"}, "hi", "note", std::nullopt);
  store::PutDoc(*store_, ann_, "plan", {{"a", 1}}, std::nullopt, true);
  file("src/a.txt", "text");
  // An id that is not a number gives 400, while a number that names nothing gives 404, even -1.
  // Paths are compared as written: "../plan" is looked up under that very name and does not find
  // "plan". Rows with an empty message check only the status and the page around it, because an
  // empty text is found in any body.
  struct Case {
    std::string method, target, fields;
    int status;
    std::string message;
  } cases[] = {
      {"GET", "/r/no-such-room/threads", "", 404, "no room no-such-room for you"},
      {"GET", "/r/..%2F/docs", "", 404, "for you"},
      {"GET", base_ + "/threads/abc", "", 400, "the id must be a number"},
      {"GET", base_ + "/threads/99999", "", 404, "no thread 99999"},
      {"GET", base_ + "/threads/-1", "", 404, "no thread -1"},
      {"GET", base_ + "/docs/../plan", "", 404, "no doc ../plan"},
      {"GET", base_ + "/docs/nothing", "", 404, "no doc nothing"},
      {"GET", base_ + "/docs/plan?version=7", "", 404, "no doc plan"},
      {"GET", base_ + "/files/src/../src/a.txt", "", 404, "no file"},
      {"GET", base_ + "/files/src/a.txt?version=9", "", 404, "no file"},
      {"GET", base_ + "/download/" + std::string(64, 'f'), "", 404, ""},
      {"GET", base_ + "/download/no-such-tag", "", 404, ""},
      {"POST", base_ + "/decisions/abc/vote", "choice=accept", 400, "the id must be a number"},
      {"POST", base_ + "/decisions/424242/vote", "choice=accept", 404, "no proposal 424242"},
      {"POST", base_ + "/locks/release", "name=nothing", 404, "no lock nothing"},
  };
  int64_t before = events();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto out = c.method == "GET" ? get(c.target, owner_) : post(c.target, c.fields, owner_);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.header("Content-Type"), "text/html; charset=utf-8");
    // No file list may be attached, or the server would have content to stream in place of the
    // error page.
    EXPECT_FALSE(out.files);
    EXPECT_TRUE(contains(out.body, "That did not work"));
    EXPECT_TRUE(contains(out.body, c.message)) << out.body.substr(out.body.find("role=\"alert\""), 200);
  }
  EXPECT_EQ(events(), before);
  EXPECT_EQ(count("messages"), 1);
  (void)sent;
}

TEST_F(ContentPages, ARefusedMessageIsDrawnAgainWithWhatWasTyped) {
  auto opener = store::Send(*store_, ann_, {"@all"}, "hi", "question", std::nullopt);
  std::string thread = "action=\"" + base_ + "/messages\"";
  // Longer than the 4096 bytes a message may hold; the full text must still come back in the form
  // so that it can be shortened.
  std::string huge(5000, 'x');
  // Each row gives the posted fields, the answer, and a piece of markup that proves the typed
  // value is back in its field. The body "+++" decodes to three blanks and is empty once trimmed,
  // and "+%2C+%2C" holds separators but no name. Only the last row replies to a message that
  // exists, so only that one is drawn on its thread page.
  struct Case {
    std::string fields;
    int status;
    std::string message, kept;
    bool on_thread;
  } cases[] = {
      {"to=ann&body=" + huge, 400, "a message holds 1 to 4096 bytes", huge + "</textarea>", false},
      {"to=ann&body=+++", 400, "a message holds", "value=\"ann\"", false},
      {"to=+%2C+%2C&body=kept+text", 400, "", ">kept text</textarea>", false},
      {"to=nobody&body=hi+there", 404, "nobody named nobody in this room", "value=\"nobody\"", false},
      {"to=ann&kind=order&body=hi", 400, "", ">hi</textarea>", false},
      {"to=nobody&kind=handoff&body=%3Cb%3Ebold", 404, "nobody named nobody", "<option value=\"handoff\" selected>", false},
      {"to=ann&body=hi&reply_to=999999", 404, "no message 999999", ">hi</textarea>", false},
      {"to=nobody&kind=answer&body=my+reply&reply_to=" + std::to_string(opener.ID), 404,
       "nobody named nobody in this room", "<option value=\"answer\" selected>", true},
  };
  int64_t before = events();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.substr(0, 60));
    auto out = post(base_ + "/messages", c.fields, owner_);
    EXPECT_EQ(out.status, c.status);
    // The message is matched from its beginning and without the closing tag, so a row may give
    // just the first words, or nothing where only the alert itself matters.
    EXPECT_TRUE(contains(out.body, "role=\"alert\"><span>" + c.message)) << out.body.substr(0, 300);
    EXPECT_TRUE(contains(out.body, c.kept));
    // The row with "%3Cb%3Ebold" puts markup into the body. Returning the text to the form must
    // not turn it into a real tag.
    EXPECT_FALSE(contains(out.body, "<b>bold"));
    EXPECT_TRUE(contains(out.body, c.on_thread ? "<h2>Thread #" + std::to_string(opener.Thread) : "<h2>New message</h2>"));
    EXPECT_TRUE(contains(out.body, thread));
  }
  EXPECT_EQ(events(), before);
  EXPECT_EQ(count("messages"), 1);
}

// ---- decisions

TEST_F(ContentPages, VotingRecordsTheChoiceAndLandsOnTheProposal) {
  // Two voters, so the first vote leaves the proposal open and the second closes it; the viewer is
  // in the room but has no vote.
  auto p = store::Propose(*store_, ann_, "Which database?", "We need one.", {"sqlite", "postgres"},
                          {owner_.caller.Name, member_.caller.Name}, 3600, "decisions/db", "");
  std::string vote = base_ + "/decisions/" + std::to_string(p.ID) + "/vote";
  auto page = get(base_ + "/decisions", owner_);
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, "id=\"p" + std::to_string(p.ID) + "\""));
  EXPECT_TRUE(contains(page.body, "No votes yet · voters: "));
  EXPECT_TRUE(contains(page.body, "href=\"" + base_ + "/docs/decisions/db\""));
  EXPECT_TRUE(contains(page.body, "action=\"" + vote + "\""));
  EXPECT_TRUE(contains(page.body, "Vote as " + owner_.caller.Name));
  // Only the proposal's voters get the form.
  EXPECT_FALSE(contains(get(base_ + "/decisions", viewer_).body, "action=\"" + vote + "\""));

  // Taken before the three refused votes, which together must leave no event behind.
  int64_t before = events();
  // A choice or comment the store refuses: the tab again, with what was picked and written.
  auto bad = post(vote, "choice=mysql&comment=my+pick", owner_);
  EXPECT_EQ(bad.status, 200);
  EXPECT_TRUE(contains(bad.body, "role=\"alert\"><span>choose one of sqlite, postgres</span>"));
  EXPECT_TRUE(contains(bad.body, "name=\"comment\" value=\"my pick\""));
  // The comment has the shape of an access token, which the store refuses to keep. The page still
  // returns it to the person who typed it, along with the chosen option, so that it can be edited.
  auto secret = post(vote, "choice=postgres&comment=use+ghp_" + std::string(36, 'A'), owner_);
  EXPECT_EQ(secret.status, 200);
  EXPECT_TRUE(contains(secret.body, "refused the comment"));
  EXPECT_TRUE(contains(secret.body, "<option value=\"postgres\" selected>postgres</option>"));
  EXPECT_TRUE(contains(secret.body, "value=\"use ghp_" + std::string(36, 'A') + "\""));
  auto outsider = post(vote, "choice=sqlite", viewer_);
  EXPECT_GE(outsider.status, 400);
  EXPECT_EQ(events(), before);

  auto voted = post(vote, "choice=sqlite&comment=++small+and+fast++", owner_);
  ASSERT_EQ(voted.status, 303);
  // The query stands before the '#', because whatever follows the '#' stays in the browser and the
  // done code would not reach the server.
  EXPECT_EQ(voted.header("Location"), base_ + "/decisions?done=voted#p" + std::to_string(p.ID));
  auto after = get(base_ + "/decisions?done=voted", owner_);
  EXPECT_TRUE(contains(after.body, "Vote recorded."));
  EXPECT_TRUE(contains(after.body, "“small and fast”"));
  // One of the two voters has voted and the share is already 100%: it is worked out over the votes
  // cast, not over the people entitled to vote.
  EXPECT_TRUE(contains(after.body, "1 · 100%"));

  // The last voter closes it: the outcome shows and the form is gone.
  ASSERT_EQ(post(vote, "choice=sqlite", member_).status, 303);
  auto closed = get(base_ + "/decisions", member_);
  EXPECT_TRUE(contains(closed.body, "class=\"win\""));
  EXPECT_FALSE(contains(closed.body, "action=\"" + vote + "\""));
  // The owner may vote on this proposal, so the 409 comes from its being closed and not from
  // missing rights.
  EXPECT_EQ(post(vote, "choice=postgres", owner_).status, 409);
}

TEST_F(ContentPages, MembersOpenProposalsFromTheDecisionsTabAndRefusalsKeepWhatWasTyped) {
  std::string action = "action=\"" + base_ + "/decisions\"";
  EXPECT_TRUE(contains(get(base_ + "/decisions", member_).body, action));
  EXPECT_TRUE(contains(get(base_ + "/decisions", owner_).body, "Propose as " + owner_.caller.Name));
  EXPECT_FALSE(contains(get(base_ + "/decisions", viewer_).body, action));

  // The field texts are shown decoded when the form returns: "a%2C+a" comes back as "a, a" and
  // fails because only one option is distinct. The limit of 7 days is 168 hours, so 169 is just
  // over it, and "nan" must fail as well although number parsers commonly accept it. The last body
  // is one byte over 4096.
  struct Case {
    std::string fields, message, kept;
  } cases[] = {
      {"title=&options=a%2Cb", "a title of 1 to 200 characters and a body of at most 4096 bytes", "value=\"a,b\""},
      {"title=Pick&options=only", "2 to 10 distinct options", "value=\"Pick\""},
      {"title=Pick&options=a%2C+a", "2 to 10 distinct options", "value=\"a, a\""},
      {"title=Pick&options=x%3By%2C+z", "options use letters, digits and ._:/+- (up to 40)", "value=\"x;y, z\""},
      {"title=Pick&options=a%2Cb&default=c", "the default must be one of the options", "value=\"c\""},
      {"title=Pick&hours=soon", "the deadline must be 1 s to 7 days away", "value=\"soon\""},
      {"title=Pick&hours=169", "the deadline must be 1 s to 7 days away", "value=\"169\""},
      {"title=Pick&hours=nan", "the deadline must be 1 s to 7 days away", "value=\"nan\""},
      {"title=Pick&voters=%40nobody", "nobody named nobody in this room", "value=\"@nobody\""},
      {"title=Pick&voters=%40all+ann", "@all is not allowed here", "value=\"@all ann\""},
      {"title=Pick&doc=..%2Fx", "invalid path", "value=\"../x\""},
      {"title=Pick&body=" + std::string(4097, 'b'), "a title of 1 to 200 characters", std::string(4097, 'b') + "</textarea>"},
  };
  int64_t before = events();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.substr(0, 60));
    auto out = post(base_ + "/decisions", c.fields, owner_);
    EXPECT_EQ(out.status, 200);
    EXPECT_TRUE(contains(out.body, "role=\"alert\"><span>" + c.message)) << out.body.substr(out.body.find("<main"), 300);
    EXPECT_TRUE(contains(out.body, c.kept));
    // After a refusal the form is drawn unfolded, so that the message and the kept fields are seen
    // at once.
    EXPECT_TRUE(contains(out.body, "<details class=\"card compose\" open>"));
  }
  EXPECT_EQ(count("proposals"), 0);
  EXPECT_EQ(events(), before);

  // The fields are valid this time, so the 403 can only come from the viewer's role.
  auto refused = post(base_ + "/decisions", "title=Mine&voters=ann", viewer_);
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(contains(refused.body, "viewers cannot post"));
  EXPECT_EQ(count("proposals"), 0);

  // Taken before the post, so the deadline is expected at this moment plus 0.5 × 3600 = 1800
  // seconds; the 60 seconds of tolerance cover the time the request takes.
  double now = Now();
  // The title has blanks around it, the options a blank after the comma, and the body the CR LF
  // line break that browsers send from a text area. The stored proposal must hold the trimmed
  // values and a plain line feed.
  auto opened = post(base_ + "/decisions",
                     "title=+Ship+it%3F+&body=line+one%0D%0Aline+two&options=go%2C+wait&voters=%40ann&hours=0.5"
                     "&doc=decisions%2Fship&default=wait",
                     member_);
  ASSERT_EQ(opened.status, 303) << opened.body;
  auto list = store::Proposals(*store_, room_, "all");
  ASSERT_EQ(list.size(), 1u);
  const auto& p = list[0];
  EXPECT_EQ(opened.header("Location"), base_ + "/decisions?done=proposed#p" + std::to_string(p.ID));
  EXPECT_EQ(p.Title, "Ship it?");
  EXPECT_EQ(p.Body, "line one\nline two");
  EXPECT_EQ(p.Options, (std::vector<std::string>{"go", "wait"}));
  EXPECT_EQ(p.Voters, (std::vector<std::string>{"ann"}));
  EXPECT_NEAR(p.Deadline, now + 1800, 60);
  EXPECT_EQ(p.DocPath, "decisions/ship");
  EXPECT_EQ(p.Default, "wait");
  EXPECT_EQ(p.Proposer, member_.caller.Name);
  auto shown = get(base_ + "/decisions?done=proposed", member_);
  EXPECT_TRUE(contains(shown.body, "<span>Proposal opened.</span>"));
  EXPECT_TRUE(contains(shown.body, "<details class=\"card compose\">"));  // a fresh form, folded

  // No options and no deadline: accept or reject within two hours, voted on by everyone else.
  ASSERT_EQ(post(base_ + "/decisions", "title=Defaults&options=&hours=", owner_).status, 303);
  // Two proposals exist now and the newest comes first, so index 0 is the one just opened. Its
  // deadline is measured from the same earlier moment: 2 × 3600 = 7200 seconds.
  auto plain = store::Proposals(*store_, room_, "all").at(0);
  EXPECT_EQ(plain.Options, (std::vector<std::string>{"accept", "reject"}));
  EXPECT_NEAR(plain.Deadline, now + 7200, 60);
  EXPECT_EQ(std::count(plain.Voters.begin(), plain.Voters.end(), owner_.caller.Name), 0);
}

// ---- docs

TEST_F(ContentPages, MembersCreateDocsAndWriteVersionsAndAStaleBaseKeepsTheirText) {
  std::string create = "action=\"" + base_ + "/docs\"";
  EXPECT_TRUE(contains(get(base_ + "/docs", member_).body, create));
  EXPECT_FALSE(contains(get(base_ + "/docs", viewer_).body, create));

  // Refused creations draw the tab again with the message and the fields as typed.
  store::PutDoc(*store_, ann_, "taken", {{"a", 1}}, std::nullopt, true);
  // Empty content is refused as well, since it is not a JSON value. The last row holds a string of
  // exactly the allowed length, and its two quotes take it 2 bytes over the limit.
  struct Case {
    std::string fields, message, kept;
  } cases[] = {
      {"path=plans%2Fapi&content=%7Bport", "the content must be JSON: ", "{port</textarea>"},
      {"path=plans%2Fapi&content=", "the content must be JSON: ", "value=\"plans/api\""},
      {"path=..%2Fup&content=%7B%7D", "invalid path", "value=\"../up\""},
      {"path=taken&content=%7B%22b%22%3A2%7D", "taken exists at v1 (by ann); pass its version as the base, or force",
       "{&quot;b&quot;:2}</textarea>"},
      {"path=big&content=%22" + std::string(store::kMaxDocBytes, 'x') + "%22", "a doc holds at most 262144 bytes",
       "value=\"big\""},
  };
  int64_t docs = count("docs"), before = events();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.substr(0, 60));
    auto out = post(base_ + "/docs", c.fields, member_);
    EXPECT_EQ(out.status, 200);
    EXPECT_TRUE(contains(out.body, "role=\"alert\"><span>" + c.message)) << out.body.substr(out.body.find("<main"), 300);
    EXPECT_TRUE(contains(out.body, c.kept));
  }
  EXPECT_EQ(count("docs"), docs);
  EXPECT_EQ(events(), before);
  // Path and content would be accepted from a member, so the status shows the role check alone.
  EXPECT_EQ(post(base_ + "/docs", "path=v&content=1", viewer_).status, 403);

  auto made = post(base_ + "/docs", "path=+plans%2Fapi+&content=%7B%22port%22%3A+8080%7D", member_);
  ASSERT_EQ(made.status, 303) << made.body;
  EXPECT_EQ(made.header("Location"), base_ + "/docs/plans/api?done=saved");
  auto v1 = store::GetDoc(*store_, room_, "plans/api", 0);
  EXPECT_EQ(v1.Version, 1);
  EXPECT_EQ(v1.Data, (nlohmann::json{{"port", 8080}}));
  EXPECT_EQ(v1.Actor, member_.caller.Name);

  // The doc page offers the next version, based on the one shown.
  std::string doc = base_ + "/docs/plans/api";
  auto page = get(doc + "?done=saved", member_);
  EXPECT_TRUE(contains(page.body, "<span>Saved.</span>"));
  EXPECT_TRUE(contains(page.body, "action=\"" + doc + "\""));
  // The hidden base tells the server which version the writer was looking at; it is what lets a
  // write that comes too late be noticed.
  EXPECT_TRUE(contains(page.body, "name=\"base\" value=\"1\""));
  EXPECT_TRUE(contains(page.body, "&quot;port&quot;: 8080\n}</textarea>"));
  EXPECT_FALSE(contains(get(doc, viewer_).body, "name=\"base\""));

  // The owner writes on base 1 and makes version 2, while the member's form still says base 1.
  ASSERT_EQ(post(doc, "base=1&content=%7B%22port%22%3A+9090%7D", owner_).status, 303);
  // Someone else's v2 came first: the message names it, the page shows it and bases the form
  // on it, and the text typed is still there.
  before = events();
  auto stale = post(doc, "base=1&content=%7B%22port%22%3A+1%7D", member_);
  EXPECT_EQ(stale.status, 200);
  EXPECT_TRUE(contains(stale.body, "plans/api is at v2 (by " + owner_.caller.Name + "), not v1"));
  EXPECT_TRUE(contains(stale.body, "{&quot;port&quot;: 1}</textarea>"));
  // The redrawn form moves on to base 2 and keeps the member's text, so sending it once more after
  // reading the newer version goes through, as the last write below does.
  EXPECT_TRUE(contains(stale.body, "name=\"base\" value=\"2\""));
  EXPECT_TRUE(contains(stale.body, "&quot;port&quot;: 9090"));
  auto broken = post(doc, "base=2&content=%7B%22port%22%3A", member_);
  EXPECT_EQ(broken.status, 200);
  EXPECT_TRUE(contains(broken.body, "the content must be JSON: "));
  // The broken text must come back exactly as typed and not reformatted, because it cannot be
  // parsed.
  EXPECT_TRUE(contains(broken.body, "{&quot;port&quot;:</textarea>"));
  EXPECT_TRUE(contains(broken.body, "name=\"base\" value=\"2\""));
  EXPECT_EQ(events(), before);
  EXPECT_EQ(store::GetDoc(*store_, room_, "plans/api", 0).Version, 2);

  // The base now equals the current version, so the same content that was refused as stale is
  // accepted.
  ASSERT_EQ(post(doc, "base=2&content=%7B%22port%22%3A+1%7D", member_).status, 303);
  EXPECT_EQ(store::GetDoc(*store_, room_, "plans/api", 0).Data, (nlohmann::json{{"port", 1}}));
  // The base is the current version 3, which leaves the viewer's role as the reason for the
  // refusal.
  EXPECT_EQ(post(doc, "base=3&content=1", viewer_).status, 403);
}

TEST_F(ContentPages, DocsListAndVersions) {
  EXPECT_TRUE(contains(get(base_ + "/docs", owner_).body, "No docs yet"));
  // Builds a history of three versions in which the last is a deletion. The path has a blank in
  // it, and one value has markup that the page has to neutralise.
  store::PutDoc(*store_, ann_, "notes/api plan", {{"port", 8080}, {"html", "<b>"}}, std::nullopt, true);
  store::PutDoc(*store_, ann_, "notes/api plan", {{"port", 9090}}, std::nullopt, true);
  store::DeleteDoc(*store_, ann_, "notes/api plan", std::nullopt, true);
  store::PutDoc(*store_, ann_, "readme", {{"x", 1}}, std::nullopt, true);

  auto list = get(base_ + "/docs", owner_);
  EXPECT_TRUE(contains(list.body, "href=\"" + base_ + "/docs/readme\""));
  EXPECT_FALSE(contains(list.body, "api plan"));  // its head is a deletion

  // Older versions stay readable by number after the deletion, and their page still links to
  // version 3. Inside the JSON the angle brackets appear as JSON escapes, not as HTML entities.
  auto v1 = get(base_ + "/docs/notes/api plan?version=1", owner_);
  EXPECT_EQ(v1.status, 200);
  EXPECT_TRUE(contains(v1.body, "<title>notes/api plan · Team Room</title>"));
  EXPECT_TRUE(contains(v1.body, "\\u003cb\\u003e"));
  EXPECT_TRUE(contains(v1.body, "8080"));
  EXPECT_TRUE(contains(v1.body, "href=\"?version=3\""));
  EXPECT_TRUE(contains(v1.body, " · deleted"));
  EXPECT_TRUE(contains(get(base_ + "/docs/notes/api plan?version=3", owner_).body, "Deleted in this version"));
  // Without a version the newest one is asked for. As that is the deletion, the document counts as
  // missing, though its versions can still be opened.
  EXPECT_EQ(get(base_ + "/docs/notes/api plan", owner_).status, 404);
}

TEST_F(ContentPages, DocsComeFiftyAPageInPathOrder) {
  for (int i = 0; i < 120; ++i) {
    char path[16];
    // Three digits with leading zeros make the order of the paths equal to the order of the
    // numbers, on which the page limits below depend.
    std::snprintf(path, sizeof path, "d/%03d", i);
    store::PutDoc(*store_, ann_, path, {{"i", i}}, std::nullopt, true);
  }
  // One document is deleted and one gets a second version: neither a deletion nor an extra version
  // may take up a row of the page.
  store::DeleteDoc(*store_, ann_, "d/001", std::nullopt, true);
  store::PutDoc(*store_, ann_, "d/002", {{"i", "again"}}, std::nullopt, true);
  auto first = get(base_ + "/docs", owner_);
  EXPECT_TRUE(contains(first.body, ">d/000<"));
  EXPECT_FALSE(contains(first.body, ">d/001<"));
  EXPECT_TRUE(contains(first.body, ">d/002</a></td><td>v2<"));
  // The first page holds d/000 and then d/002 to d/050, which makes 1 + 49 = 50 rows. Had the
  // deleted d/001 been counted, the page would end at d/049.
  EXPECT_TRUE(contains(first.body, ">d/050<"));
  EXPECT_FALSE(contains(first.body, ">d/051<"));
  EXPECT_TRUE(contains(first.body, "href=\"" + base_ + "/docs?after=d%2F050\">Next docs"));
  EXPECT_FALSE(contains(first.body, "First docs"));
  // The path given as "after" is itself left out, so this page runs from d/101 to d/119. Those 19
  // rows do not fill it, and no next link is drawn.
  auto last = get(base_ + "/docs?after=d%2F100", owner_);
  EXPECT_TRUE(contains(last.body, ">d/101<"));
  EXPECT_TRUE(contains(last.body, ">d/119<"));
  EXPECT_FALSE(contains(last.body, ">d/100<"));
  EXPECT_FALSE(contains(last.body, "Next docs"));
  EXPECT_TRUE(contains(last.body, "First docs"));
  EXPECT_TRUE(contains(get(base_ + "/docs?after=zzz", owner_).body, "No docs yet"));
}

// ---- files and downloads

TEST_F(ContentPages, FilePreviewsOnlyUpTo256KiBOfText) {
  // The size limit is inclusive: exactly kPreviewBytes is shown and one byte more is not. Within
  // the limit the content must also be text, so a NUL byte or broken UTF-8 prevents the preview.
  // The NUL row passes its length of 5, because the string would otherwise end at "ab".
  struct Case {
    std::string what, content;
    bool preview;
  } cases[] = {
      {"text at the limit", std::string(kPreviewBytes, 'a'), true},
      {"one byte over", std::string(kPreviewBytes + 1, 'a'), false},
      {"a NUL byte", std::string("ab\0cd", 5), false},
      {"invalid UTF-8", "ab\xff", false},
      {"UTF-8 text", "héllo <world>", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The counter moves on here, so the link check further down uses n - 1 to name the same file.
    std::string path = "dir/f" + std::to_string(n++) + ".txt";
    std::string sha = file(path, c.content, "first \"cut\"");
    auto page = get(base_ + "/files/" + path, owner_);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(contains(page.body, "No preview"), !c.preview);
    if (c.preview) {
      // Only the row with "<world>" contains characters that HTML escapes; the others must appear
      // unchanged.
      EXPECT_TRUE(contains(page.body, c.content == "héllo <world>" ? "héllo &lt;world&gt;" : c.content));
    }
    EXPECT_TRUE(contains(page.body, "href=\"" + base_ + "/download/" + sha + "?name=f" + std::to_string(n - 1) + ".txt\""));
    EXPECT_TRUE(contains(page.body, "“first &quot;cut&quot;”"));
  }
  // A preview across several chunks joins them in order.
  std::string sha = blob("one-two-three", "file", "", 4);
  store::BindFile(*store_, ann_, "multi.txt", sha, std::nullopt, true, "");
  EXPECT_TRUE(contains(get(base_ + "/files/multi.txt", owner_).body, "one-two-three"));

  auto list = get(base_ + "/files", owner_);
  EXPECT_TRUE(contains(list.body, "href=\"" + base_ + "/files/dir/f0.txt\""));
  // The file at the limit: 262144 bytes divided by 1024 is 256.0 KB.
  EXPECT_TRUE(contains(list.body, "256.0 KB"));
}

TEST_F(ContentPages, AFileVersionComparesWithTheOneBefore) {
  file("notes.txt", "one\ntwo\nthree\n");
  file("notes.txt", "one\n2\nthree\n<b>four</b>\n");
  std::string page = base_ + "/files/notes.txt";
  auto head = get(page, owner_);
  EXPECT_TRUE(contains(head.body, "<a href=\"?version=2&amp;compare=1\">Changes from v1</a>"));
  // The file's page offers the comparison as a link but does not draw it until asked. Version 1
  // gets no such link, as nothing comes before it.
  EXPECT_FALSE(contains(head.body, "Changes from v1 to v2"));
  EXPECT_FALSE(contains(get(page + "?version=1", owner_).body, "Changes from v0"));

  auto diff = get(page + "?version=2&compare=1", viewer_);
  EXPECT_EQ(diff.status, 200);
  EXPECT_TRUE(contains(diff.body, "Changes from v1 to v2</h3>"));
  EXPECT_TRUE(contains(diff.body, "<span class=\"diffcount added\">+2</span> <span class=\"diffcount removed\">−1</span>"));
  // Each row holds the old line number, the new line number, the mark and the text. An unchanged
  // line has both numbers; a removed line lacks the new one and an added line the old one.
  EXPECT_TRUE(contains(diff.body, "<tr class=\"same\"><td class=\"ln\">1</td><td class=\"ln\">1</td><td class=\"mark\"></td><td class=\"text\">one</td></tr>"));
  EXPECT_TRUE(contains(diff.body, "<tr class=\"removed\"><td class=\"ln\">2</td><td class=\"ln\"></td><td class=\"mark\">−</td><td class=\"text\">two</td></tr>"));
  EXPECT_TRUE(contains(diff.body, "<tr class=\"added\"><td class=\"ln\"></td><td class=\"ln\">2</td><td class=\"mark\">+</td><td class=\"text\">2</td></tr>"));
  EXPECT_TRUE(contains(diff.body, "<td class=\"text\">&lt;b&gt;four&lt;/b&gt;</td>"));

  // Versions that cannot be compared say why; the page itself still draws.
  file("notes.txt", std::string("bin\0ary", 7));                  // v3
  file("notes.txt", std::string(kPreviewBytes + 1, 'x'));          // v4
  // Binding an empty address records a deletion as a version of its own, so version 6 has a
  // deleted file before it.
  store::BindFile(*store_, ann_, "notes.txt", "", std::nullopt, true, "");  // v5 deletes it
  file("notes.txt", "back\n");                                     // v6
  std::string many_a, many_b;
  // No line is common to both texts, so going from one to the other removes 600 and adds 600.
  // These 1200 changes are over the limit of 1000, although each text alone is small.
  for (int i = 0; i < 600; ++i) many_a += "a" + std::to_string(i) + "\n", many_b += "b" + std::to_string(i) + "\n";
  file("notes.txt", many_a);                                       // v7
  file("notes.txt", many_b);                                       // v8
  file("notes.txt", many_b);                                       // v9
  // Each version is compared with the one just before it, so the order of the versions above
  // decides these notes. Version 4 follows a binary one and is itself too large, and the note
  // about size is the one expected. Versions 8 and 9 have the same content.
  struct Case {
    int version;
    std::string note;
  } cases[] = {
      {1, "This is the first version: there is nothing before it to compare with."},
      {3, "Binary content: there are no lines to compare."},
      {4, "Too large to compare: a version is larger than 256 KB."},
      {6, "v5 deleted the file: there is nothing to compare with."},
      {8, "Too large to compare: more than 1000 lines changed."},
      {9, "Both versions have the same lines."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto out = get(page + "?version=" + std::to_string(c.version) + "&compare=1", owner_);
    EXPECT_EQ(out.status, 200);
    EXPECT_TRUE(contains(out.body, "<p class=\"muted\">" + c.note + "</p>")) << out.body.substr(out.body.find("<main"), 900);
    EXPECT_FALSE(contains(out.body, "<table class=\"diff\">"));
  }
  // A chunk file lost from disk: said so, not compared against part of the file.
  std::string sha = file("other.txt", "first\n");
  file("other.txt", "second\n");
  // The download is asked for only to learn where the chunk lies on disk. It belongs to the first
  // version, the older side of the comparison made below.
  auto lost = get(base_ + "/download/" + sha, owner_);
  ASSERT_TRUE(lost.files);
  std::filesystem::remove(lost.files->paths[0]);
  EXPECT_TRUE(contains(get(base_ + "/files/other.txt?compare=1", owner_).body,
                       "Part of this content is missing on the server, so it cannot be compared."));
}

TEST_F(ContentPages, TimesCarryTheirUTCValueAndInvisibleCharactersShowAsTyped) {
  // U+202E would show the rest of a line reversed; U+200B hides between letters.
  store::UpdateRoom(*store_, owner_.caller, "Team \u202Emoor", "");
  auto sent = store::Send(*store_, ann_, {"@all"}, "pay \u202Egnp.exe now\u200B", "note", std::nullopt);
  store::Acquire(*store_, ann_, "deploy", "note \u2066x\u2069", 600);
  store::PutDoc(*store_, ann_, "d", {{"k", "v\u202Ew"}}, std::nullopt, true);
  // The room's name is on each of these pages, so its marked form must be found on all of them,
  // whatever else a page shows. The raw characters must be missing from the whole body, titles and
  // attributes included.
  for (const std::string& target : {base_ + "/threads", base_ + "/threads/" + std::to_string(sent.Thread),
                                    base_ + "/locks", base_ + "/docs/d", base_ + "/settings", base_}) {
    SCOPED_TRACE(target);
    auto out = get(target, owner_);
    EXPECT_EQ(out.status, 200);
    for (const char* hidden : {"\u202E", "\u200B", "\u2066", "\u2069"}) EXPECT_FALSE(contains(out.body, hidden));
    EXPECT_TRUE(contains(out.body, "Team &lt;U+202E&gt;moor"));
  }
  EXPECT_TRUE(contains(get(base_ + "/threads/" + std::to_string(sent.Thread), owner_).body,
                       "pay &lt;U+202E&gt;gnp.exe now&lt;U+200B&gt;"));
  EXPECT_TRUE(contains(get(base_ + "/locks", owner_).body, "note &lt;U+2066&gt;x&lt;U+2069&gt;"));
  EXPECT_TRUE(contains(get(base_ + "/docs/d", owner_).body, "v\\u202ew"));  // the JSON escape, which reads back
  // A form's field holds the characters themselves, as references, so sending it again changes
  // nothing: the room's name in the settings, a refused message's text.
  EXPECT_TRUE(contains(get(base_ + "/settings", owner_).body, "value=\"Team &#x202E;moor\""));
  // The bytes E2 80 AE are the UTF-8 form of U+202E. The unknown recipient makes the store refuse
  // the message, so that the typed body is drawn again.
  auto refused = post(base_ + "/messages", "to=nobody&body=a%E2%80%AEb", owner_);
  EXPECT_TRUE(contains(refused.body, ">a&#x202E;b</textarea>"));

  // Every time is a <time> with its UTC value, written out by the page script.
  const std::regex stamp(R"(<time datetime="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ" title="\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC" data-local>\d{4}-\d\d-\d\d \d\d:\d\d UTC</time>)");
  // The matches are walked over the local copy of the body, which must outlive the iterators
  // because they point into it.
  auto times = [&](const std::string& target) {
    std::string body = get(target, owner_).body;
    return std::distance(std::sregex_iterator(body.begin(), body.end(), stamp), std::sregex_iterator());
  };
  EXPECT_EQ(times(base_ + "/threads/" + std::to_string(sent.Thread)), 1);
  EXPECT_EQ(times(base_ + "/locks"), 2);
  EXPECT_EQ(times(base_ + "/docs/d"), 1);
  // A lower bound is enough here and for the timeline, as both lists gain entries with every
  // recorded action of the setup.
  EXPECT_GE(times(base_ + "/settings"), 2);  // the audit log
  EXPECT_GE(times(base_), 4);                // the timeline
  // Also gives the decisions tab something recent, which the search for an age below needs.
  store::Propose(*store_, ann_, "Ship?", "", {}, {owner_.caller.Name}, 0, "", "");
  EXPECT_EQ(times(base_ + "/decisions"), 1);
  // Ages stay ages, with their moment as the hover text.
  const std::regex age(R"(<time datetime="[0-9T:-]+Z" title="[0-9: -]+ UTC">just now</time>)");
  for (const std::string& tab : {"/docs", "/docs/d", "/threads", "/decisions", "/people"}) {
    SCOPED_TRACE(tab);
    std::string body = get(base_ + tab, owner_).body;
    EXPECT_TRUE(std::regex_search(body, age));
  }
}

TEST_F(ContentPages, DownloadsStreamTheChunksUnderASafeName) {
  std::string content = "0123456789abcdef";
  // Sixteen bytes in chunks of 5 give 5 + 5 + 5 + 1, hence the four paths expected below.
  std::string sha = blob(content, "tar", "site-build", 5);
  auto plain = get(base_ + "/download/" + sha, viewer_);
  EXPECT_EQ(plain.status, 200);
  ASSERT_TRUE(plain.files);
  EXPECT_EQ(plain.files->length, content.size());
  EXPECT_EQ(plain.files->paths.size(), 4u);
  EXPECT_EQ(plain.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(plain.header("X-Kiv-Sha256"), sha);
  EXPECT_EQ(plain.header("X-Kiv-Kind"), "tar");
  // Without a requested name the first 12 digits of the address are used, with ".tar" added for
  // this kind.
  EXPECT_EQ(plain.header("Content-Disposition"), "attachment; filename=\"" + sha.substr(0, 12) + ".tar\"");
  std::string joined;
  // The length and the number of paths do not prove the order, so the chunk files are read and
  // joined the way a client would receive them.
  for (const auto& p : plain.files->paths) {
    std::ifstream in(p, std::ios::binary);
    joined.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(joined, content);

  // By tag, with a name whose quote becomes "_".
  auto named = get(base_ + "/download/site-build?name=a%22b.tar", owner_);
  EXPECT_EQ(named.header("Content-Disposition"), "attachment; filename=\"a_b.tar\"");

  auto blobs = get(base_ + "/blobs", owner_);
  // The list suggests a name made from the tag and the kind's extension, which is nicer to keep
  // than the digits of the address.
  EXPECT_TRUE(contains(blobs.body, "href=\"" + base_ + "/download/" + sha + "?name=site-build.tar\""));
  EXPECT_TRUE(contains(blobs.body, ">folder<"));
  EXPECT_TRUE(contains(blobs.body, " of 1.0 GB used"));

  EXPECT_EQ(downloadName("", sha, "file"), sha.substr(0, 12));
  // The backslash, the line break and the quote each become "_", as they would break the quoted
  // name in the header. A name that was asked for is not given an extension, even for the tar
  // kind.
  EXPECT_EQ(downloadName(std::string("a\\b\n\"c", 6), sha, "tar"), "a_b__c");
}

TEST_F(ContentPages, ADownloadWithAChunkFileGoneIsAnErrorNotAShortFile) {
  std::string content = "first-second-third";
  // Chunks of 6 bytes are "first-", "second" and "-third". The middle one is removed below, so
  // both ends of the content are still on disk.
  std::string sha = blob(content, "file", "", 6);
  store::BindFile(*store_, ann_, "gone.txt", sha, std::nullopt, true, "");
  auto whole = get(base_ + "/download/" + sha, owner_);
  ASSERT_TRUE(whole.files);
  // The path comes from a download that still worked. ASSERT is used above it because the test
  // could not go on without the list.
  std::filesystem::remove(whole.files->paths[1]);

  auto out = get(base_ + "/download/" + sha + "?name=gone.txt", owner_);
  // The missing chunk is noticed before anything is sent, so the status can still say that it
  // failed. With no Content-Disposition the browser shows the error page and does not save it
  // under the file's name.
  EXPECT_EQ(out.status, 500);
  EXPECT_FALSE(out.files);
  EXPECT_EQ(out.header("Content-Disposition"), "");
  EXPECT_TRUE(contains(out.body, "part of this content is missing on the server"));
  // The file page still draws, without a preview it could only build in part.
  auto page = get(base_ + "/files/gone.txt", owner_);
  EXPECT_EQ(page.status, 200);
  // The first chunk is still readable, but a preview made from the remaining parts would pass for
  // the whole file, so not even that beginning is drawn.
  EXPECT_FALSE(contains(page.body, "first-"));
  EXPECT_TRUE(contains(page.body, "No preview"));
}

// ---- locks

TEST_F(ContentPages, TheOwnerOrTheHolderReleasesALock) {
  EXPECT_TRUE(contains(get(base_ + "/locks", owner_).body, "Nothing is locked"));
  // Held by the agent, so none of the three people is the holder. What the owner may do here
  // therefore comes from the role alone.
  store::Acquire(*store_, ann_, "deploy/prod", "rolling out", 600);
  std::string action = "action=\"" + base_ + "/locks/release\"";
  auto owner_page = get(base_ + "/locks", owner_);
  EXPECT_TRUE(contains(owner_page.body, action));
  EXPECT_TRUE(contains(owner_page.body, "data-confirm=\"Release deploy/prod?\""));
  EXPECT_TRUE(contains(owner_page.body, "rolling out"));
  // The button is left out for those who could not use it; the posts below show that the server
  // refuses them even without relying on the page.
  for (const Person* p : {&member_, &viewer_}) EXPECT_FALSE(contains(get(base_ + "/locks", *p).body, action));

  int64_t before = events();
  for (const Person* p : {&member_, &viewer_}) {
    auto refused = post(base_ + "/locks/release", "name=deploy%2Fprod", *p);
    EXPECT_EQ(refused.status, 403);
    // The message names the holder, so the person refused knows whom to ask. The apostrophe is
    // expected in its escaped form.
    EXPECT_TRUE(contains(refused.body, "deploy/prod is held by ann; only they or the room&apos;s owner can release it"))
        << refused.body.substr(refused.body.find("role=\"alert\""), 200);
  }
  EXPECT_EQ(events(), before);
  EXPECT_EQ(store::Leases(*store_, room_, "").size(), 1u);

  auto released = post(base_ + "/locks/release", "name=deploy%2Fprod", owner_);
  ASSERT_EQ(released.status, 303);
  EXPECT_EQ(released.header("Location"), base_ + "/locks?done=released");
  EXPECT_TRUE(store::Leases(*store_, room_, "").empty());
  EXPECT_TRUE(contains(get(base_ + "/locks?done=released", owner_).body, "Lock released."));
  // The lock no longer exists, so a second release is answered like that of an unknown name and
  // not as a success.
  EXPECT_EQ(post(base_ + "/locks/release", "name=deploy%2Fprod", owner_).status, 404);
}

TEST_F(ContentPages, EveryTabDrawsForEveryRoleAndStrangersAreTurnedAway) {
  std::string tabs[] = {"threads", "decisions", "docs", "files", "blobs", "locks"};
  // This person joins and is then removed, which leaves a session that still works but no
  // membership. The 404 below must come from the room check, since a missing session would give a
  // redirect.
  auto stranger = join("s@example.com", "member");
  store::RemoveMember(*store_, owner_.caller, stranger.caller.UserID);
  for (const auto& tab : tabs) {
    SCOPED_TRACE(tab);
    for (const Person* p : {&owner_, &member_, &viewer_}) {
      // Viewers are included: every tab can be read in every role, and each page marks its own tab
      // as the current one.
      auto page = get(base_ + "/" + tab, *p);
      EXPECT_EQ(page.status, 200);
      EXPECT_TRUE(contains(page.body, "href=\"" + base_ + "/" + tab + "\" class=\"current\" aria-current=\"page\""));
    }
    EXPECT_EQ(get(base_ + "/" + tab, stranger).status, 404);
    // An empty session adds no cookie, so the visitor counts as signed out and is sent to sign in
    // with a 303, where the removed member got a 404.
    auto r = consoleRequest("GET", base_ + "/" + tab, "", "");
    EXPECT_EQ(server_->Serve(r).status, 303);
  }
}

}  // namespace
}  // namespace kiv::web
