/*
 * Exercises the journal against real files in a temporary directory: a fixture opens a ledger,
 * fills it with a known set of six records and hands back the log's bytes. The tests then damage,
 * cut or extend those bytes, put back the file and open it again, comparing either the error code
 * or a dump of the replayed state. Records go in through policy() and append(), and come back
 * through the replay that openJournal runs. The ledger admits one holder at a time, so a test
 * closes or destroys a journal before it opens the same directory again. Scripted file operations
 * stand in for the system's where a write, flush or cut has to fail.
 */
#include "security/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "security/encoding.h"
#include "security/ledger_fixture.h"

namespace security {
namespace {

using testing::answerRecord;
using testing::attemptRecord;
using testing::digestOf;
using testing::dumpState;
using testing::Keys;
using testing::keyOf;
using testing::outcome;
using testing::readFile;
using testing::ScriptedOps;
using testing::splitLines;
using testing::TempDir;

// The fields are initialised in the order they are declared, and later ones use earlier ones:
// policy reads k, dir reads tmp, log reads dir. Moving a field above one it uses would read it
// before it is constructed.
class LedgerTest : public ::testing::Test {
 protected:
  TempDir tmp;
  Keys k;
  // Not const, because the damage test replaces it to open an existing ledger with a key that did
  // not write it. open() reads the field at each call, so the change takes effect with the next
  // open.
  std::string key = RandomBytes(32);
  LocalPolicy policy = testing::samplePolicy(k);
  std::string dir = tmp.file("ledger");
  std::string log = dir + "/actions.log";

  // Hands over a live journal, which holds the ledger until it is closed or destroyed.
  std::unique_ptr<Journal> open(JournalOptions options = {}) { return openJournal(dir, key, options); }
  // The journal that open() returns is dropped at once inside the lambda, so a successful call
  // leaves the ledger free for the next open. The result is then the empty code. A journal the
  // test itself still holds makes this return "journal_in_use".
  std::string openCode(JournalOptions options = {}) {
    return CodeOf([&] { open(options); });
  }

  // Signs with the fixture's keys and for the fixed agent "agent", so the receipt fits keys made
  // by keyOf(network, "agent", id). The default revision 7 is the one the sample policy carries; a
  // test that wants a receipt from an older policy passes 6.
  Signed receipt(const std::string& network, const std::string& id, const std::string& digest, Outcome o,
                 uint64_t revision = 7) {
    return testing::deviceReceipt(k, network, "agent", id, digest, revision, std::move(o));
  }
  // The outcome pair "failed" and "cancelled_before_dispatch", with no payload, is the form the
  // ledger accepts for a cancellation. The refusal cases below change one part of it at a time.
  Signed cancelReceipt(const std::string& network, const std::string& id, const std::string& digest,
                       uint64_t revision = 7) {
    return receipt(network, id, digest, outcome("failed", "cancelled_before_dispatch"), revision);
  }

  // identity, policy 7, an answered and an open attempt in net-1 and a
  // cancellation in net-2: six lines.
  void seed(Journal& j) {
    // This has to come first, since a ledger without identity and policy refuses attempts and
    // cancellations. On an empty ledger the one call writes two records, so the four appends that
    // follow take sequences 3 to 6.
    j.policy(policy, policyHash(policy));
    j.append(attemptRecord(keyOf("net-1", "agent", "a1"), digestOf("a1")));
    j.append(answerRecord("terminal", keyOf("net-1", "agent", "a1"), digestOf("a1"),
                          receipt("net-1", "a1", digestOf("a1"), outcome("completed", "done", "result"))));
    j.append(attemptRecord(keyOf("net-1", "agent", "a2"), digestOf("a2")));
    j.append(answerRecord("cancelled", keyOf("net-2", "agent", "c1"), digestOf("c1"),
                          cancelReceipt("net-2", "c1", digestOf("c1"))));
  }

  // Needs an empty ledger, because seeding twice would repeat the identity and the attempts. The
  // close before the read frees the ledger, so the caller can overwrite the log and open it again.
  std::string seededFile() {
    auto j = open();
    seed(*j);
    j->Close();
    return readFile(log);
  }
};

TEST_F(LedgerTest, FreshLedgerRecordsIdentityThenPolicy) {
  std::string nested = tmp.file("a/b/ledger");
  auto j = openJournal(nested, key);
  struct stat st {};
  for (const char* d : {"a", "a/b", "a/b/ledger"}) {
    // None of the three directories existed before the open, so the parents must get the private
    // mode as well as the ledger's own directory. The mask 0777 drops the file type bits that
    // st_mode also carries.
    ASSERT_EQ(::stat(tmp.file(d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  for (const char* f : {"a/b/ledger/actions.log", "a/b/ledger/state.lock"}) {
    ASSERT_EQ(::stat(tmp.file(f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  // Opening creates the files but writes no record, so the device stays unknown until the first
  // policy.
  EXPECT_EQ(j->sequence(), 0u);
  EXPECT_EQ(j->device(), "");

  j->policy(policy, policyHash(policy));
  // Identity and policy are separate records, hence 2 after a single call.
  EXPECT_EQ(j->sequence(), 2u);
  EXPECT_EQ(j->device(), "device-1");
  EXPECT_EQ(j->keyID(), policy.deviceKey);
  EXPECT_EQ(j->revision(), 7u);
  EXPECT_EQ(j->policyHash(), policyHash(policy));
  EXPECT_EQ(splitLines(readFile(tmp.file("a/b/ledger/actions.log"))).size(), 2u);

  // The same revision and hash writes nothing; a higher revision one record.
  j->policy(policy, policyHash(policy));
  EXPECT_EQ(j->sequence(), 2u);
  // Only the revision changes, from 7 to 8. The identity is already on file, so this adds one
  // policy record and the sequence goes from 2 to 3.
  LocalPolicy next = policy;
  next.revision = 8;
  j->policy(next, policyHash(next));
  EXPECT_EQ(j->sequence(), 3u);
  EXPECT_EQ(j->revision(), 8u);
}

TEST_F(LedgerTest, PolicyRefusals) {
  auto j = open();
  LocalPolicy eight = policy;
  eight.revision = 8;
  // Starting at revision 8 leaves room below it: revision 7, the lower one in the table, is a
  // valid policy that is refused only for going back.
  j->policy(eight, policyHash(eight));
  const std::string before = readFile(log);

  // Each case starts from a fresh copy of the policy at revision 8 and spoils one thing. In the
  // second the edit does nothing and only the hash differs; in the last, revision 9 would be a
  // step forward, so the malformed hash is what gets it refused.
  struct Case {
    const char* name;
    std::function<void(LocalPolicy&)> edit;
    std::string hash;  // empty: the hash of the edited policy
    const char* code;
  } cases[] = {
      {"lower revision", [](LocalPolicy& p) { p.revision = 7; }, "", "policy_rollback"},
      {"same revision, other hash", [](LocalPolicy&) {}, Hash("other"), "policy_rollback"},
      {"other device", [](LocalPolicy& p) { p.device = "device-2"; }, "", "journal_identity_changed"},
      {"other device key", [&](LocalPolicy& p) { p.deviceKey = Keys::publicOf(k.owner); }, "",
       "journal_identity_changed"},
      {"higher revision, bad hash", [](LocalPolicy& p) { p.revision = 9; }, "not-a-hash", "policy_rollback"},
  };
  for (const auto& tc : cases) {
    LocalPolicy p = eight;
    tc.edit(p);
    EXPECT_EQ(CodeOf([&] { j->policy(p, tc.hash.empty() ? policyHash(p) : tc.hash); }), tc.code) << tc.name;
  }
  // The refusals come before anything is written, so the file is unchanged and the journal is not
  // poisoned. Poisoning belongs to failed writes, not to rejected input.
  EXPECT_EQ(readFile(log), before);
  EXPECT_FALSE(j->poisoned());
  EXPECT_EQ(j->revision(), 8u);
}

TEST_F(LedgerTest, ReopenReplaysToTheSameState) {
  auto j = open();
  seed(*j);
  // The attempt a2 has no answer yet, which keeps net-1 unresolved. In net-2 there is only a
  // cancellation, which is final by itself.
  EXPECT_TRUE(j->unresolved("net-1"));
  EXPECT_FALSE(j->unresolved("net-2"));
  EXPECT_FALSE(j->unresolved("net"));  // a prefix of a network is not the network
  const std::string state = dumpState(*j);
  // Without this the next open would meet the ledger still held and fail with "journal_in_use".
  j->Close();

  auto again = open();
  EXPECT_EQ(dumpState(*again), state);
  EXPECT_EQ(again->sequence(), 6u);

  // The chain continues after a replay, and the longer ledger replays too.
  again->append(answerRecord("terminal", keyOf("net-1", "agent", "a2"), digestOf("a2"),
                             receipt("net-1", "a2", digestOf("a2"), outcome("failed", "denied"))));
  // a2 was the last open attempt in net-1, so its answer, even a failed one, resolves the network.
  EXPECT_FALSE(again->unresolved("net-1"));
  const std::string longer = dumpState(*again);
  again->Close();
  EXPECT_EQ(dumpState(*open()), longer);
}

TEST_F(LedgerTest, EmptyLedgerRules) {
  auto j = open();
  // Records are handed to append() directly here, past policy(), which would have written the
  // identity first. That shows append() itself enforces the order: identity, then policy, then
  // actions.
  record policyFirst;
  policyFirst.kind = "policy";
  policyFirst.revision = 1;
  policyFirst.policyHash = Hash("p");
  record badDevice;
  badDevice.kind = "identity";
  badDevice.device = "device:1";
  // The same record is accepted by seed() once a policy is in place, so here it is refused only
  // because the ledger is still empty.
  record answered = answerRecord("cancelled", keyOf("net-2", "agent", "c1"), digestOf("c1"),
                                 cancelReceipt("net-2", "c1", digestOf("c1")));
  EXPECT_EQ(CodeOf([&] { j->append(policyFirst); }), "policy_rollback");
  EXPECT_EQ(CodeOf([&] { j->append(badDevice); }), "journal_identity_changed");
  EXPECT_EQ(CodeOf([&] { j->append(attemptRecord("net-1:agent:x", digestOf("x"))); }), "invalid_journal");
  EXPECT_EQ(CodeOf([&] { j->append(answered); }), "invalid_cancellation_record");
  // Four refusals leave no byte behind and use up no sequence number.
  EXPECT_EQ(readFile(log), "");
  EXPECT_EQ(j->sequence(), 0u);
}

// A record that its rule refuses is never written: the ledger stays usable,
// the file stays byte for byte the same, and it still opens.
TEST_F(LedgerTest, RefusedRecordLeavesLedgerUnchanged) {
  auto j = open();
  seed(*j);
  const std::string a1 = keyOf("net-1", "agent", "a1"), a2 = keyOf("net-1", "agent", "a2");
  const std::string c2 = keyOf("net-2", "agent", "c2");
  // A record with nothing but its kind set; the cases below add the fields they need.
  auto kind = [](const char* k) {
    record r;
    r.kind = k;
    return r;
  };
  // Takes the record by value, so an edit changes a copy and shared bases such as cancel2 stay
  // intact for the next case.
  auto with = [](record r, const std::function<void(record&)>& edit) {
    edit(r);
    return r;
  };
  // A separate set of keys. The receipt it signs has the same contents as the valid one for c2,
  // which leaves the signature as the only thing wrong and gives "bad_signature" rather than a
  // receipt error.
  Keys stranger;
  Signed strangerReceipt = testing::deviceReceipt(stranger, "net-2", "agent", "c2", digestOf("c2"), 7,
                                                  outcome("failed", "cancelled_before_dispatch"));
  taskEffectKey effect{"net-1", "task-1", "a9", "agent", digestOf("a9"), Hash("fence")};
  // Revision 9 is above the ledger's 7, so as it stands only the missing hash is wrong. The two
  // cases that lower it to 7 and 6 supply a hash, so that the revision alone causes their refusal.
  record policyHigher = kind("policy");
  policyHigher.revision = 9;
  // Names the device and key already on file: a second identity is refused even when it changes
  // nothing.
  record identity = kind("identity");
  identity.device = "device-1";
  identity.deviceKey = policy.deviceKey;
  // A valid cancellation that serves as the base of the cases below and is appended unedited at
  // the end of the test.
  record cancel2 = answerRecord("cancelled", c2, digestOf("c2"), cancelReceipt("net-2", "c2", digestOf("c2")));
  // A properly signed receipt, but for a2. Under any other key it is another action's receipt,
  // which the view cases rely on.
  Signed anyReceipt = receipt("net-1", "a2", digestOf("a2"), outcome("completed", "ok"));

  // Each case expects the code of the first rule it breaks, so a change in the order of the checks
  // can show up here as a different code. To add a case, break one thing only, or the expected
  // code will depend on that order.
  struct Case {
    const char* name;
    record r;
    const char* code;
  } cases[] = {
      {"unknown kind", kind("bogus"), "invalid_journal_record"},
      {"empty kind", kind(""), "invalid_journal_record"},
      {"second identity", identity, "journal_identity_changed"},
      {"policy without hash", policyHigher, "policy_rollback"},
      {"policy same revision", with(policyHigher, [](record& r) { r.revision = 7, r.policyHash = Hash("x"); }),
       "policy_rollback"},
      {"policy lower revision", with(policyHigher, [](record& r) { r.revision = 6, r.policyHash = Hash("x"); }),
       "policy_rollback"},
      {"attempt without id", attemptRecord("", digestOf("z")), "invalid_journal"},
      {"attempt without digest", attemptRecord("net-1:agent:z", ""), "invalid_journal"},
      {"attempt uppercase digest", attemptRecord("net-1:agent:z", std::string(64, 'A')), "invalid_journal"},
      {"attempt again, answered", attemptRecord(a1, digestOf("a1")), "duplicate_journal_attempt"},
      {"attempt again, open", attemptRecord(a2, digestOf("other")), "duplicate_journal_attempt"},
      {"attempt of a cancelled action", attemptRecord(keyOf("net-2", "agent", "c1"), digestOf("c1")),
       "duplicate_journal_attempt"},
      {"attempt with a task effect",
       with(attemptRecord("net-1:agent:a9", digestOf("a9")), [&](record& r) { r.taskEffect = effect; }),
       "invalid_task_effect_record"},
      {"terminal without attempt", answerRecord("terminal", "net-1:agent:zz", digestOf("zz"), anyReceipt),
       "invalid_journal_terminal"},
      {"second terminal", answerRecord("terminal", a1, digestOf("a1"), anyReceipt), "invalid_journal_terminal"},
      {"terminal of another request", answerRecord("terminal", a2, digestOf("other"), anyReceipt),
       "invalid_journal_terminal"},
      {"terminal without receipt", with(attemptRecord(a2, digestOf("a2")), [](record& r) { r.kind = "terminal"; }),
       "invalid_journal_terminal"},
      {"terminal of a cancellation",
       answerRecord("terminal", keyOf("net-2", "agent", "c1"), digestOf("c1"), anyReceipt),
       "invalid_journal_terminal"},
      {"cancellation without receipt", with(cancel2, [](record& r) { r.receipt.reset(); }),
       "invalid_cancellation_record"},
      {"cancellation with a writer", with(cancel2, [](record& r) { r.writer = writerTransition{}; }),
       "invalid_cancellation_record"},
      {"cancellation with a task effect", with(cancel2, [&](record& r) { r.taskEffect = effect; }),
       "invalid_cancellation_record"},
      {"cancellation with bad digest", with(cancel2, [](record& r) { r.digest = "abc"; }),
       "invalid_cancellation_record"},
      {"cancellation of an attempted action",
       answerRecord("cancelled", a2, digestOf("a2"), cancelReceipt("net-1", "a2", digestOf("a2"))),
       "cancellation_conflict"},
      {"cancellation under an older policy",
       with(cancel2, [&](record& r) { r.receipt = cancelReceipt("net-2", "c2", digestOf("c2"), 6); }),
       "invalid_cancellation_receipt"},
      {"cancellation with another outcome",
       with(cancel2,
            [&](record& r) { r.receipt = receipt("net-2", "c2", digestOf("c2"), outcome("completed", "done")); }),
       "invalid_cancellation_receipt"},
      {"cancellation with another code",
       with(cancel2, [&](record& r) { r.receipt = receipt("net-2", "c2", digestOf("c2"), outcome("failed", "x")); }),
       "invalid_cancellation_receipt"},
      {"cancellation with a payload",
       with(cancel2,
            [&](record& r) {
              // Status and code are the ones a cancellation needs; the payload "p" is the only
              // difference.
              r.receipt = receipt("net-2", "c2", digestOf("c2"), outcome("failed", "cancelled_before_dispatch", "p"));
            }),
       "invalid_cancellation_receipt"},
      {"cancellation under another id", with(cancel2, [](record& r) { r.id = "net-2:agent:c3"; }),
       "invalid_cancellation_receipt"},
      {"cancellation of another request", with(cancel2, [](record& r) { r.digest = digestOf("c3"); }),
       "invalid_cancellation_receipt"},
      {"cancellation by another device",
       with(cancel2,
            [&](record& r) {
              // Signed with the right keys and right in all other parts; only the device named in
              // the receipt is not the ledger's.
              r.receipt = testing::deviceReceipt(k, "net-2", "agent", "c2", digestOf("c2"), 7,
                                                 outcome("failed", "cancelled_before_dispatch"), "device-2");
            }),
       "invalid_cancellation_receipt"},
      {"cancellation signed by a stranger", with(cancel2, [&](record& r) { r.receipt = strangerReceipt; }),
       "bad_signature"},
      {"cancellation receipt not base64", with(cancel2, [](record& r) { r.receipt->body = "!!"; }),
       "invalid_encoding"},
      {"writer view with a transition",
       with(answerRecord("writer_view", c2, digestOf("c2"), anyReceipt),
            [](record& r) { r.writer = writerTransition{}; }),
       "invalid_writer_view"},
      {"preparation view with another action's receipt",
       answerRecord("task_preparation_view", c2, digestOf("c2"), anyReceipt), "task_preparation_receipt"},
      {"preparation view without receipt",
       with(answerRecord("task_preparation_view", c2, digestOf("c2"), anyReceipt),
            [](record& r) { r.receipt.reset(); }),
       "task_preparation_record"},
      {"preparation view on a taken key", answerRecord("task_preparation_view", a1, digestOf("a1"), anyReceipt),
       "action_id_conflict"},
      {"resource view with another action's receipt",
       answerRecord("task_resource_view", c2, digestOf("c2"), anyReceipt), "invalid_resource_receipt"},
      {"resource view without receipt",
       with(answerRecord("task_resource_view", c2, digestOf("c2"), anyReceipt), [](record& r) { r.receipt.reset(); }),
       "invalid_resource_observation"},
      {"resource view on a taken key", answerRecord("task_resource_view", a2, digestOf("a2"), anyReceipt),
       "action_id_conflict"},
      {"line over the limit", attemptRecord("net-1:agent:" + std::string(200000, 'x'), digestOf("big")),
       "journal_record_oversize"},
  };

  // Taken once, before the loop, and compared after each case, so a refusal that leaves a trace is
  // reported under the name of the first case that caused it.
  const std::string file = readFile(log);
  const std::string state = dumpState(*j);
  for (const auto& tc : cases) {
    EXPECT_EQ(CodeOf([&] { j->append(tc.r); }), tc.code) << tc.name;
    EXPECT_EQ(readFile(log), file) << tc.name;
    EXPECT_EQ(dumpState(*j), state) << tc.name;
    EXPECT_FALSE(j->poisoned()) << tc.name;
  }

  // Still usable, and still opens to the same state.
  j->append(cancel2);
  // The unedited cancel2 has just been accepted, which also shows that its edited copies were
  // refused for their edits and not for a fault in the base.
  const std::string after = dumpState(*j);
  j->Close();
  EXPECT_EQ(dumpState(*open()), after);
}

TEST_F(LedgerTest, LargeRecordBelowTheLimitReplays) {
  auto j = open();
  j->policy(policy, policyHash(policy));
  // Sealed data is stored as base64, which turns 3 bytes into 4 characters. The id alone, 190012
  // bytes, therefore becomes more than 253000 characters, which is where the lower bound of 250000
  // below comes from.
  const std::string id = "net-1:agent:" + std::string(190000, 'y');
  j->append(attemptRecord(id, digestOf("big")));
  std::vector<std::string> lines = splitLines(readFile(log));
  // Identity, policy and the large attempt, which is why the attempt is at index 2.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_GT(lines[2].size(), 250000u);
  // The lines keep their newline, so it is counted in the size compared here.
  EXPECT_LE(lines[2].size(), kMaxLineBytes);
  j->Close();
  auto again = open();
  // Reading the line back needs a buffer for its whole length; a replay that stopped short would
  // not find this id.
  ASSERT_NE(again->state(id), nullptr);
  EXPECT_EQ(again->state(id)->digest, digestOf("big"));
}

// Rewrites field `name` of a line's JSON with `value` (already JSON).
std::string editField(const std::string& line, const std::string& name, const std::string& value) {
  // The line is parsed, changed in one field and written out in canonical form again, so it
  // differs from the old one in that field only. A name that matches none of the four leaves the
  // line as it was.
  diskRow row = Strict<diskRow>(line);
  if (name == "sequence") row.sequence = std::stoull(value);
  if (name == "previous") row.previous = value;
  if (name == "nonce") row.nonce = value;
  if (name == "data") row.data = value;
  return Canonical(row) + "\n";
}

// Changes one character in the middle of a base64 text to another base64
// character, so the text stays canonical base64.
std::string flipBase64(std::string text) {
  // The middle is used because the last characters of a base64 text may be padding or carry unused
  // bits, where a change could make the text invalid instead of merely different. The text must
  // not be empty. An 'A' becomes 'B' and any other character becomes 'A', so the result always
  // differs, at the same length.
  char& c = text[text.size() / 2];
  c = c == 'A' ? 'B' : 'A';
  return text;
}

TEST_F(LedgerTest, DamagedLedgerNeverOpensShorter) {
  const std::string original = seededFile();
  const std::vector<std::string> lines = splitLines(original);
  ASSERT_EQ(lines.size(), 6u);
  // The three helpers work on a copy of the lines and count from zero. Each line still ends in its
  // newline, so joining them gives a complete file.
  auto replaced = [&](size_t i, const std::string& line) {
    std::vector<std::string> ls = lines;
    ls[i] = line;
    return testing::joinLines(ls);
  };
  auto without = [&](size_t i) {
    std::vector<std::string> ls = lines;
    ls.erase(ls.begin() + long(i));
    return testing::joinLines(ls);
  };
  auto swapped = [&](size_t a, size_t b) {
    std::vector<std::string> ls = lines;
    std::swap(ls[a], ls[b]);
    return testing::joinLines(ls);
  };
  // A line sealed with the right key and chained correctly whose record
  // breaks its rule (a second attempt under a taken key).
  LineChain forger(key, [](uint64_t s, const std::string& p) {
    // The chain passes in the sequence and the previous hash, and this returns them as the JSON
    // header for the line. The case "well-formed extra line" shows that a line forged this way is
    // accepted, so the other two forged lines are refused for their contents alone.
    return "{\"sequence\":" + std::to_string(s) + ",\"previous\":\"" + p + "\"}";
  });
  // Moves the chain past the six lines, so that the next sealed line is the seventh and links to
  // the sixth.
  for (const auto& l : lines) forger.advance(l);
  // Sealing does not move the chain on, so the three forged lines are alternatives for the same
  // seventh place. A file can hold just one of them; two in a row would break the sequence.
  const std::string duplicate = forger.seal(Canonical(attemptRecord(keyOf("net-1", "agent", "a1"), digestOf("a1"))));
  const std::string notARecord = forger.seal("not json");
  const std::string fine = forger.seal(Canonical(attemptRecord(keyOf("net-1", "agent", "a3"), digestOf("a3"))));

  struct Case {
    const char* name;
    std::string bytes;
    const char* code;
  } cases[] = {
      {"intact", original, ""},
      {"well-formed extra line", original + fine, ""},
      {"data byte changed", replaced(2, editField(lines[2], "data", flipBase64(Strict<diskRow>(lines[2]).data))),
       "journal_auth_failed"},
      {"nonce changed", replaced(3, editField(lines[3], "nonce", flipBase64(Strict<diskRow>(lines[3]).nonce))),
       "journal_auth_failed"},
      {"sequence changed", replaced(3, editField(lines[3], "sequence", "9")), "journal_recovery_required"},
      {"previous changed", replaced(3, editField(lines[3], "previous", Hash("x"))), "journal_recovery_required"},
      {"two lines swapped", swapped(2, 3), "journal_recovery_required"},
      {"last two lines swapped", swapped(4, 5), "journal_recovery_required"},
      {"middle line removed", without(3), "journal_recovery_required"},
      {"first line removed", without(0), "journal_recovery_required"},
      {"line repeated", original + lines[5], "journal_recovery_required"},
      {"a middle newline changed", replaced(2, lines[2].substr(0, lines[2].size() - 1) + "x"),
       "journal_recovery_required"},
      {"torn last line after a changed byte",
       replaced(2, editField(lines[2], "data", flipBase64(Strict<diskRow>(lines[2]).data))).substr(
           0, original.size() - 7),
       "journal_auth_failed"},
      {"last newline changed", original.substr(0, original.size() - 1) + "x", "journal_recovery_required"},
      {"empty line appended", original + "\n", "journal_recovery_required"},
      {"garbage appended", original + "{}\n", "journal_recovery_required"},
      {"line longer than the buffer", original + std::string(kLineBufferBytes + 1, 'x') + "\n",
       "journal_recovery_required"},
      {"sealed record refused by its rule", original + duplicate, "journal_recovery_required"},
      {"sealed bytes that are no record", original + notARecord, "journal_recovery_required"},
      {"data not base64", replaced(1, editField(lines[1], "data", "***")), "journal_recovery_required"},
  };
  // The whole log is rewritten for each case, so nothing carries over from the one before.
  for (const auto& tc : cases) {
    testing::writeFile(log, tc.bytes);
    EXPECT_EQ(openCode(), tc.code) << tc.name;
  }

  // Every line of the ledger is authenticated on its own.
  for (size_t i = 0; i < lines.size(); ++i) {
    // The chain fields of the line stay right and only its sealed data changes, so the failure has
    // to come from the decryption of that very line.
    testing::writeFile(log, replaced(i, editField(lines[i], "data", flipBase64(Strict<diskRow>(lines[i]).data))));
    EXPECT_EQ(openCode(), "journal_auth_failed") << "line " << i + 1;
  }

  // Another key fails on the first line.
  testing::writeFile(log, original);
  // The file is intact again at this point, which leaves the key as the only thing that is wrong.
  key = RandomBytes(32);
  EXPECT_EQ(openCode(), "journal_auth_failed");
}

// The replay reads the common records without the strict reader's value tree
// when their text is canonical; every text, canonical or not, must replay to
// the state the strict reader gives, or be refused as it refuses it.
TEST_F(LedgerTest, RecordTextsReplayAsTheStrictReaderReadsThem) {
  const std::string original = seededFile();
  // a3 is new to the seeded ledger and a2 is its open attempt, so attempt texts use a3 and
  // terminal texts use a2. With any other choice the record's rule would refuse the text, however
  // it was read.
  const std::string a3 = keyOf("net-1", "agent", "a3"), a2 = keyOf("net-1", "agent", "a2");
  const std::string d3 = digestOf("a3"), d2 = digestOf("a2");
  // Besides being a case itself, this text supplies the signed receipt for the rearranged ones, so
  // their signature and body are real.
  const std::string answer = Canonical(answerRecord(
      "terminal", a2, d2, receipt("net-1", "a2", d2, outcome("completed", "done", "result"))));
  // The text is the plaintext of a record before it is sealed. An empty code means it must replay.
  struct Case {
    const char* name;
    std::string text;
    const char* code;
  } cases[] = {
      {"canonical attempt", Canonical(attemptRecord(a3, d3)), ""},
      {"canonical terminal", answer, ""},
      {"fields in another order", "{\"digest\":\"" + d3 + "\",\"id\":\"" + a3 + "\",\"kind\":\"attempt\"}", ""},
      {"escaped character", "{\"kind\":\"attempt\",\"id\":\"net-1:agent:a\\u0033\",\"digest\":\"" + d3 + "\"}", ""},
      {"white space", "{ \"kind\": \"attempt\", \"id\": \"" + a3 + "\", \"digest\": \"" + d3 + "\" }", ""},
      {"receipt fields in another order",
       "{\"kind\":\"terminal\",\"id\":\"" + a2 + "\",\"digest\":\"" + d2 + "\",\"receipt\":{\"signature\":\"" +
           Strict<record>(answer).receipt->signature + "\",\"body\":\"" + Strict<record>(answer).receipt->body +
           "\"}}",
       ""},
      {"duplicate field", "{\"kind\":\"attempt\",\"kind\":\"attempt\",\"id\":\"" + a3 + "\",\"digest\":\"" + d3 + "\"}",
       "journal_recovery_required"},
      {"undeclared field", "{\"kind\":\"attempt\",\"id\":\"" + a3 + "\",\"digest\":\"" + d3 + "\",\"x\":\"y\"}",
       "journal_recovery_required"},
      {"empty optional written", "{\"kind\":\"attempt\",\"device\":\"\",\"id\":\"" + a3 + "\",\"digest\":\"" + d3 + "\"}",
       ""},
      {"revision with a leading zero", "{\"kind\":\"policy\",\"revision\":08,\"policy_hash\":\"" + d3 + "\"}",
       "journal_recovery_required"},
      {"revision", "{\"kind\":\"policy\",\"revision\":8,\"policy_hash\":\"" + d3 + "\"}", ""},
      {"string cut", "{\"kind\":\"attempt\",\"id\":\"" + a3 + "\",\"digest\":\"" + d3, "journal_recovery_required"},
      {"trailing bytes", Canonical(attemptRecord(a3, d3)) + " x", "journal_recovery_required"},
      {"receipt of one field", "{\"kind\":\"terminal\",\"id\":\"" + a2 + "\",\"digest\":\"" + d2 + "\",\"receipt\":{\"body\":\"" +
           Strict<record>(answer).receipt->body + "\"}}",
       ""},
  };
  for (const auto& tc : cases) {
    // The state the strict reader gives: the record read strictly, appended.
    std::string expected;
    // Accepted texts get a reference state: the same six lines, the record read strictly and
    // appended in the normal way, then the dump after a reopen. Refused texts have no such state,
    // as the strict read would throw.
    if (*tc.code == '\0') {
      testing::writeFile(log, original);
      auto j = open();
      j->append(Strict<record>(tc.text));
      // Frees the ledger for the open on the next line and for those further down.
      j->Close();
      expected = dumpState(*open());
    }
    LineChain forger(key, [](uint64_t s, const std::string& p) {
      return "{\"sequence\":" + std::to_string(s) + ",\"previous\":\"" + p + "\"}";
    });
    for (const auto& l : splitLines(original)) forger.advance(l);
    // append() takes a record, not a text, and so cannot store an odd spelling. Sealing the text
    // by hand puts it in the log exactly as written, as line seven.
    testing::writeFile(log, original + forger.seal(tc.text));
    EXPECT_EQ(openCode(), tc.code) << tc.name;
    if (*tc.code == '\0') {
      // openCode() has already dropped its journal, so the ledger can be opened once more for the
      // dump.
      EXPECT_EQ(dumpState(*open()), expected) << tc.name;
    }
  }
}

// A torn last line, also one torn just before its newline, was never
// acknowledged and is cut; a whole line whose newline was damaged is refused
// and left as it is.
TEST_F(LedgerTest, UnterminatedLastLineIsCutAtOpen) {
  const std::string original = seededFile();
  const std::vector<std::string> lines = splitLines(original);
  ASSERT_EQ(lines.size(), 6u);
  // The length of line six includes its newline, so this ends right after the newline of line
  // five.
  const std::string firstFive = original.substr(0, original.size() - lines[5].size());
  const std::string lastWithoutNewline = original.substr(0, original.size() - 1);
  // What decides is whether anything follows the last newline and what it is. A part of a line, or
  // a whole line that simply ends, is cut. A whole line followed by another byte, such as "x" or
  // zero, has had its newline changed and is refused.
  struct Case {
    const char* name;
    std::string bytes;
    const char* code;
  } cases[] = {
      {"last line without its closing brace", original.substr(0, original.size() - 2), ""},
      {"last line torn in half", original.substr(0, original.size() - lines[5].size() / 2), ""},
      {"one byte of the last line", firstFive + lines[5].substr(0, 1), ""},
      {"a torn line longer than the read buffer", firstFive + std::string(kLineBufferBytes + 10, 'x'), ""},
      {"last line whole without its newline", lastWithoutNewline, ""},
      {"last newline changed", lastWithoutNewline + "x", "journal_recovery_required"},
      {"last newline changed to a zero byte", lastWithoutNewline + std::string(1, '\0'),
       "journal_recovery_required"},
      {"last newline changed, then a torn line", lastWithoutNewline + "x" + lines[5].substr(0, 9),
       "journal_recovery_required"},
  };
  for (const auto& tc : cases) {
    testing::writeFile(log, tc.bytes);
    if (*tc.code != '\0') {
      EXPECT_EQ(openCode(), tc.code) << tc.name;
      // A refused file must not be shortened first: the bytes stay as they were found.
      EXPECT_EQ(readFile(log), tc.bytes) << tc.name;
      continue;
    }
    auto j = open();
    // Line six, the cancellation of c1, is gone, so the sequence falls back from 6 to 5.
    EXPECT_EQ(j->sequence(), 5u) << tc.name;
    // Read while the journal is open and before any append, so the cut is made by the open itself
    // and does not wait for the next write.
    EXPECT_EQ(readFile(log), firstFive) << tc.name;
    // The attempt a2 is line five, the last complete one, and so has to survive the cut.
    EXPECT_NE(j->state(keyOf("net-1", "agent", "a2")), nullptr) << tc.name;
    // The ledger goes on from its last complete line, and opens again.
    j->append(attemptRecord(keyOf("net-1", "agent", "a9"), digestOf("a9")));
    j->Close();
    auto again = open();
    // The new attempt takes sequence 6, the number of the line that was cut, and links to line
    // five. Remains of the torn line would make this second open fail.
    EXPECT_EQ(again->sequence(), 6u) << tc.name;
    EXPECT_NE(again->state(keyOf("net-1", "agent", "a9")), nullptr) << tc.name;
  }
  // The only line, whole without its newline, is cut to an empty ledger.
  testing::writeFile(log, lines[0].substr(0, lines[0].size() - 1));
  // With no complete line left the result is the same as a new ledger, sequence 0 and an empty
  // file, and not an error.
  EXPECT_EQ(open()->sequence(), 0u);
  EXPECT_EQ(readFile(log), "");
}

TEST_F(LedgerTest, OversizeRecordIsRefusedWhateverItsSize) {
  auto j = open();
  seed(*j);
  const std::string before = readFile(log);
  // An attempt whose id alone makes the plaintext from just under the line
  // limit (the sealed line is over it) to well over the strict reader's
  // input limit.
  auto attempt = [&](size_t idBytes) { return attemptRecord("net-1:agent:" + std::string(idBytes, 'i'), digestOf("x")); };
  // At 200000 the id with its prefix is 200012 bytes, which is at least 266684 characters in
  // base64, so the line is too long although the plaintext is not. The larger sizes must give the
  // same code and not an error from a reader that meets its own limit first.
  for (size_t idBytes : {size_t(200000), size_t(262144), size_t(270000), size_t(600000)}) {
    EXPECT_EQ(CodeOf([&] { j->append(attempt(idBytes)); }), "journal_record_oversize") << idBytes;
  }
  // The size is checked before the write, so the journal stays usable, as the last append of this
  // test needs.
  EXPECT_FALSE(j->poisoned());
  EXPECT_EQ(readFile(log), before);
  // A large record under the limit is still written.
  EXPECT_EQ(CodeOf([&] { j->append(attempt(150000)); }), "");
}

TEST_F(LedgerTest, RecordCap) {
  JournalOptions four;
  // Identity and policy count as records too. They take two of the four places and the attempts a1
  // and a2 the others, so a3 would be the fifth and is refused.
  four.maxRecords = 4;
  auto j = open(four);
  j->policy(policy, policyHash(policy));
  j->append(attemptRecord(keyOf("net-1", "agent", "a1"), digestOf("a1")));
  j->append(attemptRecord(keyOf("net-1", "agent", "a2"), digestOf("a2")));
  EXPECT_EQ(CodeOf([&] { j->append(attemptRecord(keyOf("net-1", "agent", "a3"), digestOf("a3"))); }),
            "journal_held");
  EXPECT_EQ(j->sequence(), 4u);
  j->Close();

  // The cap is inclusive: four records open under a cap of four. Under a cap of three the same
  // file is refused at open, so lowering the cap can lock out an existing ledger.
  EXPECT_EQ(openCode(four), "");
  JournalOptions three;
  three.maxRecords = 3;
  EXPECT_EQ(openCode(three), "journal_recovery_required");
  EXPECT_EQ(kMaxJournalRecords, 100000u);
}

TEST_F(LedgerTest, SecondOpenInThisProcessIsRefused) {
  auto j = open();
  EXPECT_EQ(openCode(), "journal_in_use");
  // Asked twice because a refused open that released the holder's lock on its way out would show
  // only at the second try.
  EXPECT_EQ(openCode(), "journal_in_use");
  j->Close();
  EXPECT_EQ(openCode(), "");
}

TEST_F(LedgerTest, OpenFromAnotherProcessIsRefused) {
  // This process holds the ledger; a child process cannot open it.
  {
    // The inner block matters: its end destroys this journal, so the child in the second half can
    // open the ledger.
    auto j = open();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit code, since a failed expectation in it would not reach
    // the parent. _exit skips destructors, so the child's copy of j is never torn down.
    if (pid == 0) _exit(openCode() == "journal_in_use" ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit code has a meaning only if the child ended by itself.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  // A child process holds the ledger; this process cannot open it until the
  // child is gone.
  int toParent[2], toChild[2];
  // One pipe tells the parent that the child has the ledger, the other tells the child that it may
  // go. Without them the parent could try its open before the child's, or after the child has
  // ended.
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c = 0;
    auto j = open();
    (void)!::write(toParent[1], "x", 1);
    (void)!::read(toChild[0], &c, 1);
    // Ends without Close() or a destructor, so the ledger is released by the end of the process
    // alone, as after a crash.
    _exit(0);
  }
  char c = 0;
  // Blocks until the child has opened the ledger.
  ASSERT_EQ(::read(toParent[0], &c, 1), 1);
  EXPECT_EQ(openCode(), "journal_in_use");
  ASSERT_EQ(::write(toChild[1], "x", 1), 1);
  int status = 0;
  // The wait has to come before the open, as the ledger is free only once the child is really
  // gone.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(openCode(), "");
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
}

TEST_F(LedgerTest, PathAndPermissionChecks) {
  // arrange changes one thing about a ledger that has just been created and closed. The cases that
  // give a file to another user need a process allowed to change owners; they use a user number
  // 1000 above its own and leave the group as it is.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* code;
  } cases[] = {
      {"fresh", [] {}, ""},
      {"directory group-readable", [&] { ::chmod(dir.c_str(), 0750); }, "nonprivate_journal"},
      {"directory other-searchable", [&] { ::chmod(dir.c_str(), 0701); }, "nonprivate_journal"},
      {"log group-readable", [&] { ::chmod(log.c_str(), 0640); }, "nonprivate_journal"},
      {"log other-writable", [&] { ::chmod(log.c_str(), 0602); }, "nonprivate_journal"},
      {"lock group-readable", [&] { ::chmod((dir + "/state.lock").c_str(), 0640); }, "nonprivate_journal"},
      {"log is a link",
       [&] {
         // The log keeps its contents and is still reachable through the link, so it is refused
         // for being a link and not for what it holds.
         std::filesystem::rename(log, tmp.file("elsewhere"));
         ::symlink(tmp.file("elsewhere").c_str(), log.c_str());
       },
       "unsafe_journal_path"},
      {"lock is a link",
       [&] {
         // The link replaces the lock file and points to a name that does not exist, so an open
         // that followed it would create a file elsewhere.
         std::string lock = dir + "/state.lock";
         std::filesystem::remove(lock);
         ::symlink(tmp.file("lock-target").c_str(), lock.c_str());
       },
       "unsafe_journal_path"},
      {"log owned by another user", [&] { ::chown(log.c_str(), ::geteuid() + 1000, gid_t(-1)); }, "nonprivate_journal"},
      {"lock owned by another user",
       [&] { ::chown((dir + "/state.lock").c_str(), ::geteuid() + 1000, gid_t(-1)); },
       "nonprivate_journal"},
      {"directory owned by another user", [&] { ::chown(dir.c_str(), ::geteuid() + 1000, gid_t(-1)); },
       "nonprivate_journal"},
      // A second name lets whoever holds it swap or roll back the log.
      {"log with a second link", [&] { ::link(log.c_str(), tmp.file("elsewhere").c_str()); }, "unsafe_journal_path"},
      {"lock with a second link",
       [&] { ::link((dir + "/state.lock").c_str(), tmp.file("elsewhere").c_str()); },
       "unsafe_journal_path"},
      {"log is a directory",
       [&] {
         // The directory has the private mode 0700, so the refusal is about its type and not its
         // permissions.
         std::filesystem::remove(log);
         ::mkdir(log.c_str(), 0700);
       },
       "unsafe_journal_path"},
  };
  for (const auto& tc : cases) {
    std::filesystem::remove_all(dir);
    // Several cases use this name. One left from the case before would make link() fail and leave
    // the new ledger unchanged.
    std::filesystem::remove_all(tmp.file("elsewhere"));
    // Creates the directory, the log and the lock for arrange to change, and closes again so that
    // the final open is not refused as a second holder.
    open()->Close();
    tc.arrange();
    EXPECT_EQ(openCode(), tc.code) << tc.name;
  }
}

TEST_F(LedgerTest, DirectoryChecks) {
  ASSERT_EQ(::mkdir(tmp.file("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(tmp.file("real").c_str(), tmp.file("link").c_str()), 0);
  testing::writeFile(tmp.file("plain"), "x");
  // A link is refused both as the last part of the path and as a parent. The key must be exactly
  // 32 bytes, so 31 and 33 stand on either side of that length. Dots and a final slash in a path
  // are accepted.
  struct Case {
    std::string path;
    std::string key;
    const char* code;
  } cases[] = {
      {tmp.file("link"), key, "unsafe_journal_directory"},
      {tmp.file("link/inner"), key, "unsafe_journal_directory"},
      {tmp.file("plain"), key, "unsafe_journal_directory"},
      {tmp.file("real"), std::string(31, 'k'), "invalid_journal_key"},
      {tmp.file("real"), std::string(33, 'k'), "invalid_journal_key"},
      {tmp.file("real"), "", "invalid_journal_key"},
      {tmp.file("real/../real/./sub/"), key, ""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(CodeOf([&] { openJournal(tc.path, tc.key); }), tc.code) << tc.path;
  }
  // Nothing was created through the link.
  EXPECT_FALSE(std::filesystem::exists(tmp.file("real/inner")));
  // The bad keys were tried on this directory too, so they are refused before a log is created.
  EXPECT_FALSE(std::filesystem::exists(tmp.file("real/actions.log")));
}

TEST_F(LedgerTest, FailedWritePoisonsForTheRestOfTheProcess) {
  const std::string a3 = keyOf("net-1", "agent", "a3");
  // The first three modes let the journal cut the failed line off again at once. In the last the
  // cut fails as well, so part of the line stays in the log until the next open.
  struct Case {
    ScriptedOps::Mode mode;
    bool cutFails;
  } cases[] = {
      {ScriptedOps::fail, false},
      {ScriptedOps::shortWrite, false},
      {ScriptedOps::syncFails, false},
      // The cut back fails too: the torn tail is cut at the next open.
      {ScriptedOps::shortWrite, true},
  };
  for (const auto& tc : cases) {
    std::filesystem::remove_all(dir);
    // Declared before the journal, which is destroyed first as locals go in reverse order. The
    // options hold only a pointer to it, so it has to outlive every use the journal makes of it.
    ScriptedOps ops;
    JournalOptions options;
    options.files = &ops;
    auto j = open(options);
    seed(*j);
    const std::string state = dumpState(*j);
    const std::string bytes = readFile(log);

    // Set after seeding, so that the six records are on disk and the append below is the first to
    // fail.
    ops.mode = tc.mode;
    ops.cutFails = tc.cutFails;
    EXPECT_EQ(CodeOf([&] { j->append(attemptRecord(a3, digestOf("a3"))); }), "journal_commit_failed") << tc.mode;
    EXPECT_TRUE(j->poisoned());
    // The system works again, the ledger does not.
    ops.mode = ScriptedOps::pass;
    // Compared again after the two refused calls: a poisoned journal turns them away before they
    // reach the file, even though writing would work by now.
    int writes = ops.writes;
    EXPECT_EQ(CodeOf([&] { j->append(attemptRecord(keyOf("net-1", "agent", "a4"), digestOf("a4"))); }),
              "journal_held");
    LocalPolicy next = policy;
    next.revision = 8;
    EXPECT_EQ(CodeOf([&] { j->policy(next, policyHash(next)); }), "journal_held");
    EXPECT_EQ(ops.writes, writes);
    // What is in memory stays readable and does not hold the failed record.
    EXPECT_EQ(dumpState(*j), state);
    EXPECT_EQ(j->state(a3), nullptr);
    // Nothing of the failed line stays in the file unless the cut failed.
    if (!tc.cutFails) {
      // This holds for the failed flush too. A line left there could replay as a record at the
      // next start although its append had reported failure.
      EXPECT_EQ(readFile(log), bytes) << tc.mode;
    }
    j->Close();

    // The next start finds the ledger as it was before the failed record.
    auto again = open();
    EXPECT_EQ(dumpState(*again), state) << tc.mode;
    // Where the cut failed, the bytes match only because this open removed the torn tail. In the
    // other cases they matched already.
    EXPECT_EQ(readFile(log), bytes) << tc.mode;
  }
}

TEST_F(LedgerTest, OneWriteAndOneFlushPerRecord) {
  ScriptedOps ops;
  JournalOptions options;
  options.files = &ops;
  auto j = open(options);
  seed(*j);
  // seed() makes five calls but six records, as policy() writes two. Equal counts mean that no
  // line is split over several writes, that identity and policy are each flushed, and that the
  // open itself adds no write.
  EXPECT_EQ(ops.writes, 6);
  EXPECT_EQ(ops.syncs, 6);
}

TEST_F(LedgerTest, CloseIsFinal) {
  auto j = open();
  seed(*j);
  EXPECT_NO_THROW(j->Close());
  // A second close does nothing and does not throw, so an owner can call it without asking whether
  // the journal is closed.
  EXPECT_NO_THROW(j->Close());
  EXPECT_TRUE(j->closed());
  // Closing ends writing only; what was replayed or appended can still be read from memory.
  EXPECT_EQ(j->sequence(), 6u);
  EXPECT_EQ(CodeOf([&] { j->append(attemptRecord(keyOf("net-1", "agent", "a5"), digestOf("a5"))); }),
            "journal_held");
  // The refused append has the same code as one on a poisoned or full ledger, so the line count is
  // what shows that it left the file alone.
  EXPECT_EQ(splitLines(readFile(log)).size(), 6u);
}

}  // namespace
}  // namespace security
