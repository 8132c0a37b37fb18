/*
 * Stores each wake attempt as a sealed file of its own and reports most storage failures as one
 * refusal. Reading and saving both go through wakeAttemptPath, which checks the id and prepares
 * the directories before a file is touched. Device and attempt id go into the additional data, so
 * a record copied to another id does not open.
 */
#include "security/broker/wake_attempts.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>

#include "security/broker/private_file.h"
#include "security/broker/sealed.h"
#include "security/encoding.h"
#include "security/files.h"

namespace security {
namespace {

[[noreturn]] void attemptsUnavailable() { throw Rejected("wake_attempt_store_unavailable"); }

// Creates the directory when it is missing (flushing its parent), then
// requires a private directory there.
void privateDirectory(const std::string& path) {
  try {
    // EEXIST is the normal case after the first call; whether the existing entry is acceptable is
    // decided by the check below.
    if (!makePrivateDirectory(path) && errno != EEXIST) attemptsUnavailable();
  } catch (const Rejected&) {
    throw;
  } catch (const std::exception&) {
    attemptsUnavailable();
  }
  if (privateDirectoryFault(path) != PrivateFault::none) attemptsUnavailable();
}

}  // namespace

std::string wakeAttemptID(const std::string& network, const std::string& sender, const std::string& intentID) {
  return Hash(network + "|" + sender + "|" + intentID);
}

std::string wakeAttemptPath(const Server& s, const std::string& id) {
  // Checked before the id becomes part of a path, so it can hold no separator and substr has its
  // two digits.
  if (!isHashID(id)) throw Rejected("wake_request_invalid");
  const std::string top = s.path(kWakeAttemptsDir);
  const std::string shard = top + "/" + id.substr(0, 2);
  privateDirectory(top);
  privateDirectory(shard);
  return shard + "/" + id + ".enc";
}

std::optional<wakeAMTAttempt> readWakeAttempt(const Server& s, const std::string& id) {
  const std::string path = wakeAttemptPath(s, id);
  std::string raw;
  try {
    raw = readPrivateBytes(path, kMaxWakeAttemptFile);
  } catch (const std::exception& e) {
    // Only a missing file means "no attempt yet". Reporting another failure that way could lead to
    // a second wake.
    if (isMissing(e)) return std::nullopt;
    attemptsUnavailable();
  }
  wakeAMTAttempt attempt;
  std::string plain;
  try {
    // The refusal thrown here lands in the catch below, which wipes the plaintext before throwing
    // it again.
    if (!openRaw(s.stateCipher(), raw, wakeAttemptAAD(s.Policy.device, id), plain)) attemptsUnavailable();
    Strict(plain, attempt);
  } catch (const std::exception&) {
    Wipe(plain);
    attemptsUnavailable();
  }
  Wipe(plain);
  return attempt;
}

void saveWakeAttempt(const Server& s, const std::string& id, const wakeAMTAttempt& attempt) {
  const std::string path = wakeAttemptPath(s, id);
  struct stat st{};
  // lstat does not follow links, so a symbolic link fails the regular-file test.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) attemptsUnavailable();
  } else if (errno != ENOENT) {
    attemptsUnavailable();
  }
  // Cipher and random-source failures pass through unchanged.
  const std::string sealedBytes = sealRaw(s.stateCipher(), Canonical(attempt), wakeAttemptAAD(s.Policy.device, id));
  try {
    writePrivateBytes(path, sealedBytes);
  } catch (const std::exception&) {
    attemptsUnavailable();
  }
}

}  // namespace security
