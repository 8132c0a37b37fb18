#include "security/broker/dunmere_mode.h"

#include "security/broker/private_file.h"
#include "security/broker/reply.h"
#include "security/crypto.h"
#include "security/encoding.h"
#include "security/unix_time.h"

namespace security {

void readStandalone(Connection& c, Wire& out) {
  StandaloneWire w;
  read(c, w);
  if (w.standaloneIntent) w.intent = static_cast<const Intent&>(*w.standaloneIntent);
  out = static_cast<Wire&&>(std::move(w));
}

bool validStandaloneIntent(const Intent& intent, const LocalPolicy& policy) {
  return intent.action != "question_answer" && !intent.questionAnswer && valid(intent, policy);
}

Reply standaloneStatus(const Server& s) {
  std::vector<std::string> networks;
  for (const auto& [id, network] : s.Policy.networks) networks.push_back(id);
  Reply r;
  r["version"] = reply::text("linux-ingress-2");
  r["device"] = reply::text(s.Policy.device);
  r["device_key"] = reply::text(s.Policy.deviceKey);
  r["policy_revision"] = reply::integer(int64_t(s.Policy.revision));
  r["authority"] = reply::text("local-user-pilot");
  r["admission"] = reply::text("signature-required");
  r["session_protocol"] = reply::integer(1);
  r["remembered_protocol"] = reply::integer(1);
  r["power_membership_protocol"] = reply::integer(1);
  r["wake_amt_protocol"] = reply::integer(1);
  r["wake_protocol"] = reply::integer(2);
  r["desktop_signing"] = reply::boolean(true);
  r["file_protocol"] = reply::integer(1);
  r["resource_protocol"] = reply::integer(1);
  r["networks"] = reply::texts(networks);
  return r;
}

std::unique_ptr<Server> Server::OpenStandalone(const std::string& dir) {
  const std::string policyPath = dir + "/" + kPolicyFile;
  // The policy and the keys are read under the private-file rules, as the
  // node program reads them: a link, a file of another user or one that
  // others may read is refused before any key is taken from it.
  LocalPolicy policy;
  readPrivate(policyPath, policy);
  policy.Validate();
  std::unique_ptr<Server> s(new Server(Services{}));
  readPrivate(dir + "/" + kCredentialsFile, s->credentials);
  SecretBytes deviceKey = s->credentials.deviceKey();
  SecretBytes journalKey(Decode(s->credentials.journal, 32));
  s->Policy = std::move(policy);
  s->Directory = dir;
  s->standalone = true;
  s->clock = [] { return unixNow(); };
  PolicySource source = [policyPath] {
    LocalPolicy p;
    Strict(readWholeFile(policyPath), p);
    p.Validate();
    return p;
  };
  Clock clock = [srv = s.get()] { return srv->now(); };
  JournalOptions options;
  options.coreRecordsOnly = true;
  s->engine = Engine::newEngine(dir + "/" + kLedgerDir, journalKey.view(),
                                std::make_shared<Ed25519Signer>(deviceKey.view()), std::move(source),
                                std::move(clock), s->handlerTable(), false, options);
  // The engine holds the ledger's lock from here, as the node's open does:
  // a ".new" left by a kill inside one of this broker's writes (the policy,
  // the device vault, the wake state, an invitation) was never acknowledged,
  // and would otherwise refuse every later write of its file.
  try {
    discardUnfinishedWrites(dir);
  } catch (...) {
    s->Close();
    throw;
  }
  return s;
}

}  // namespace security
