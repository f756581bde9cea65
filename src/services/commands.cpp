// The command ledger: commands by number, the answers of each commander and unit pair in
// the order they were written, and the deadlines that count the lost ones.
#include "services/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "common/stats.h"

namespace fleet::services {
namespace {

constexpr std::string_view kCommandPrefix = "command ";

// How long, in time-outs, an ended command is remembered, and how many at most: at very high
// rates the oldest are forgotten first.
constexpr int kRememberedTimeouts = 10;
constexpr std::size_t kMaxRemembered = 1u << 20;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The commander keeps its resource, so two sessions of one account have separate answer queues,
// while the unit is cut to its bare JID: "Ops@Host/R1" and "U7@host/x" give "ops@host/r1 u7@host".
std::string pairKey(std::string_view commander, std::string_view unit) {
  return lower(commander) + ' ' + bareLower(unit);
}

// The command's number in "command C-N"; 0 for any other text.
std::uint64_t commandNumber(std::string_view body) {
  if (body.substr(0, kCommandPrefix.size()) != kCommandPrefix) return 0;
  // The number follows the last dash: "command 3-17" gives 17, and "command 3-" gives 0. Ids start
  // at 1, so 0 is free to mean none.
  const auto dash = body.rfind('-');
  if (dash == std::string_view::npos || dash + 1 >= body.size()) return 0;
  std::uint64_t n = 0;
  for (char c : body.substr(dash + 1)) {
    // The bound is tested before the multiplication, so n * 10 + 9 still fits in 64 bits.
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

void count(stats::CommandOutcome outcome) {
  stats::command(outcome);
}

}  // namespace

std::string bareLower(std::string_view jid) {
  return lower(jid.substr(0, jid.find('/')));
}

CommandLedger::CommandLedger(Clock::duration timeout) : timeout_(timeout) {}

void CommandLedger::addCommander(std::string_view jid) {
  std::lock_guard guard(lock_);
  // Stored bare, so a message from any resource of the account is recognised; adding an account
  // twice changes nothing.
  commanders_.insert(bareLower(jid));
}

std::string CommandLedger::issue(std::size_t commanderNumber, std::string_view commander,
                                 std::string_view unit, Clock::time_point at) {
  std::lock_guard guard(lock_);
  const std::uint64_t id = nextId_++;
  // The command is entered before its body is handed out, so a unit can't receive a command the
  // ledger doesn't know yet.
  commands_.emplace(id, Command{bareLower(unit), bareLower(commander), at});
  // Each entry gets the same time-out, so appending keeps the queue close to deadline order, and
  // expire looks only at the front.
  deliveryDue_.push_back({at + timeout_, id});
  ++inFlight_;
  count(stats::CommandOutcome::Sent);
  return fmt::format("{}{}-{}", kCommandPrefix, commanderNumber, id);
}

CommandLedger::Receipt CommandLedger::received(std::string_view to, std::string_view from,
                                               std::string_view body, Clock::time_point at) {
  Receipt receipt;
  const std::string sender = bareLower(from);
  std::lock_guard guard(lock_);
  if (!commanders_.contains(sender)) return receipt;
  receipt.tracked = true;
  receipt.pair = pairKey(from, to);
  const std::uint64_t id = commandNumber(body);
  // The receipt keeps id 0 here but stays tracked: the unit's answer will still take its place in
  // the pair's queue without settling a command.
  if (auto ended = ended_.find(id); ended != ended_.end()) {
    count(ended->second == State::LostDelivery ? stats::CommandOutcome::Late
                                               : stats::CommandOutcome::Duplicates);
    return receipt;
  }
  auto found = id ? commands_.find(id) : commands_.end();
  // A command that is not this process's, or not for this unit, or that ended long ago,
  // matches nothing.
  if (found == commands_.end() || found->second.commander != sender ||
      (!to.empty() && found->second.unit != bareLower(to))) {
    count(stats::CommandOutcome::Unmatched);
    return receipt;
  }
  Command& command = found->second;
  switch (command.state) {
    case State::Sent:
      // Only the first receipt carries the id. If command 5 arrives twice, the pair's queue holds
      // answers with ids 5 and 0; the second acknowledgement uses up the 0 instead of being taken
      // for the next command's.
      command.state = State::Delivered;
      receipt.id = id;
      count(stats::CommandOutcome::Delivered);
      stats::commandTook(stats::CommandTime::Delivery, at - command.sentAt);
      break;
    default:
      count(stats::CommandOutcome::Duplicates);
      break;
  }
  return receipt;
}

void CommandLedger::answering(Receipt& receipt, std::chrono::nanoseconds delay,
                              Clock::time_point at) {
  if (!receipt.tracked) return;
  std::lock_guard guard(lock_);
  receipt.seq = nextSeq_++;
  Pair& pair = pairs_[receipt.pair];
  pair.answers.push_back({receipt.seq, receipt.id, at});
  // The raw pointer stays valid because entries of pairs_ are not erased and a rehash doesn't move
  // them.
  answerDue_.push_back({at + timeout_, receipt.seq, &pair});
  if (receipt.id == 0) return;
  auto found = commands_.find(receipt.id);
  if (found == commands_.end()) return;
  found->second.state = State::Answering;
  found->second.delay = delay;
}

bool CommandLedger::removeAnswer(Pair& pair, std::uint64_t seq, Answer* removed) {
  auto at = std::find_if(pair.answers.begin(), pair.answers.end(),
                         [seq](const Answer& a) { return a.seq == seq; });
  if (at == pair.answers.end()) return false;
  if (removed) *removed = *at;
  pair.answers.erase(at);
  return true;
}

void CommandLedger::answerFailed(const Receipt& receipt) {
  if (!receipt.tracked || receipt.seq == 0) return;
  std::lock_guard guard(lock_);
  auto pair = pairs_.find(receipt.pair);
  // If the answer is no longer queued, an acknowledgement or expire has already dealt with it, and
  // counting here would count it twice. The pair's lost count is left alone, as an unwritten
  // answer can't arrive late.
  if (pair == pairs_.end() || !removeAnswer(pair->second, receipt.seq, nullptr)) return;
  if (receipt.id == 0) return;
  auto found = commands_.find(receipt.id);
  if (found == commands_.end() || found->second.state != State::Answering) return;
  found->second.state = State::LostAck;
  count(stats::CommandOutcome::LostAck);
  finish(found, Clock::now());
}

void CommandLedger::commanderReceived(std::string_view self, std::string_view from,
                                      std::string_view to, std::string_view type,
                                      std::string_view body, Clock::time_point at) {
  if (body.empty()) return;
  std::lock_guard guard(lock_);
  if (type == "error" || body != kAckBody) {
    count(stats::CommandOutcome::Unmatched);
    return;
  }
  // The key must equal the one received built from the command's sender and addressee, so the
  // commander's full JID is needed; its own bound JID stands in when "to" is absent.
  auto pair = pairs_.find(pairKey(to.empty() ? self : to, from));
  if (pair == pairs_.end() || pair->second.answers.empty()) {
    if (pair != pairs_.end() && pair->second.lost > 0) {
      --pair->second.lost;
      count(stats::CommandOutcome::Late);
    } else {
      count(stats::CommandOutcome::Unmatched);
    }
    return;
  }
  const Answer answer = pair->second.answers.front();
  pair->second.answers.pop_front();
  if (answer.id == 0) return;
  auto found = commands_.find(answer.id);
  if (found == commands_.end() || found->second.state != State::Answering) return;
  Command& command = found->second;
  command.state = State::Acked;
  count(stats::CommandOutcome::Acked);
  stats::commandTook(stats::CommandTime::Ack, at - answer.writtenAt);
  // The unit's deliberate delay is taken out: sent at 0 ms, delayed 200 ms, acknowledged at 260 ms
  // gives 60 ms.
  stats::commandTook(stats::CommandTime::RoundTrip, at - command.sentAt - command.delay);
  finish(found, at);
}

// The caller holds lock_ and has set the final state, which is copied to ended_ before the erase.
// The iterator and references to the command are invalid afterwards.
void CommandLedger::finish(std::unordered_map<std::uint64_t, Command>::iterator command,
                           Clock::time_point at) {
  --inFlight_;
  const std::uint64_t id = command->first;
  ended_[id] = command->second.state;
  commands_.erase(command);
  forgetDue_.push_back({at + kRememberedTimeouts * timeout_, id});
  if (forgetDue_.size() > kMaxRemembered) {
    ended_.erase(forgetDue_.front().key);
    forgetDue_.pop_front();
  }
}

void CommandLedger::expire(Clock::time_point now) {
  std::lock_guard guard(lock_);
  while (!deliveryDue_.empty() && deliveryDue_.front().at <= now) {
    const std::uint64_t id = deliveryDue_.front().key;
    deliveryDue_.pop_front();
    auto found = commands_.find(id);
    // Delivery doesn't remove the deadline from the queue, so entries of commands that got further
    // are simply dropped here.
    if (found == commands_.end() || found->second.state != State::Sent) continue;
    found->second.state = State::LostDelivery;
    count(stats::CommandOutcome::LostDelivery);
    finish(found, now);
  }
  while (!answerDue_.empty() && answerDue_.front().at <= now) {
    const Due due = answerDue_.front();
    answerDue_.pop_front();
    Answer answer;
    if (!removeAnswer(*due.pair, due.key, &answer)) continue;
    // Answers with id 0 count as lost too, since they may also arrive late and must then be
    // recognised.
    ++due.pair->lost;
    if (answer.id == 0) continue;
    auto found = commands_.find(answer.id);
    if (found == commands_.end() || found->second.state != State::Answering) continue;
    found->second.state = State::LostAck;
    count(stats::CommandOutcome::LostAck);
    finish(found, now);
  }
  // Once forgotten, an id is in neither map, so another receipt of it counts as unmatched.
  while (!forgetDue_.empty() && forgetDue_.front().at <= now) {
    ended_.erase(forgetDue_.front().key);
    forgetDue_.pop_front();
  }
}

std::size_t CommandLedger::inFlight() const {
  std::lock_guard guard(lock_);
  return inFlight_;
}

}  // namespace fleet::services
