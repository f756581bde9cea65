// The command ledger: what the commanders sent, what the units received and answered, and
// what came back, on the process's own clock. Commanders and units are sessions of the same
// process, so the ledger sees both ends of every command and times each stretch exactly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace fleet::services {

// The body of every acknowledgement a unit sends.
inline constexpr std::string_view kAckBody = R"({"status": "OK"})";

// Every command's story, counted once (common/stats.h, CommandOutcome):
//  - sent when a commander is about to write it; delivered when its unit receives it, or lost
//    (delivery) when that has not happened within the time-out; a second receipt is a
//    duplicate, a receipt after the loss is late;
//  - the unit's answer is acknowledged when the commander receives it, or lost (ack) when
//    that has not happened within the time-out of its write, or at once when its write failed.
// Answers carry no id: they are matched per pair of commander session and unit, in the order
// the unit wrote them, which a server keeps between two addresses. An answer counted lost
// leaves the pair's queue; an answer that arrives when the queue is empty is late if an
// answer of the pair was counted lost before, else unmatched. What breaks the matching: a
// server that reorders the two addresses' messages, or an answer that arrives after its
// time-out while a later one of the same pair is still awaited (the counts stay right, the
// times of those two are swapped).
class CommandLedger {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CommandLedger(Clock::duration timeout);
  CommandLedger(const CommandLedger&) = delete;
  CommandLedger& operator=(const CommandLedger&) = delete;

  // A commander account (its JID, without resource); messages to units from any other
  // address are not commands and are left alone.
  void addCommander(std::string_view jid);

  // A command about to be written by the commander session bound as `commander` (full JID)
  // to `unit` (bare JID); counts it sent and returns its body, which names it uniquely:
  // "command C-N", C the commander's number, N the command's.
  std::string issue(std::size_t commanderNumber, std::string_view commander, std::string_view unit,
                    Clock::time_point at);

  // The unit's side: a message with a body received by a unit (`to`), from `from`. For a
  // message from a commander the receipt says that its answer is to be reported.
  struct Receipt {
    bool tracked = false;  // from a commander: report the answer
    std::uint64_t id = 0;  // the command whose answer counts; 0: the answer counts nothing
    std::string pair;
    std::uint64_t seq = 0;  // set by answering
  };
  Receipt received(std::string_view to, std::string_view from, std::string_view body,
                   Clock::time_point at);
  // The unit is about to write the answer, after a delay of `delay`.
  void answering(Receipt& receipt, std::chrono::nanoseconds delay, Clock::time_point at);
  // Its write failed.
  void answerFailed(const Receipt& receipt);

  // The commander's side: a message received by the commander session whose full JID is
  // `self`, with its "from", "to", "type" and body.
  void commanderReceived(std::string_view self, std::string_view from, std::string_view to,
                         std::string_view type, std::string_view body, Clock::time_point at);

  // Counts what has waited longer than the time-out as lost, and forgets commands that
  // ended a time-out ago. Called often (the commanders' timer does).
  void expire(Clock::time_point now);

  // Commands sent and not yet acknowledged or lost.
  std::size_t inFlight() const;

 private:
  enum class State : std::uint8_t { Sent, Delivered, Answering, Acked, LostDelivery, LostAck };
  struct Command {
    std::string unit;       // bare JID, lower case
    std::string commander;  // bare JID, lower case
    Clock::time_point sentAt;
    std::chrono::nanoseconds delay{0};
    State state = State::Sent;
  };
  struct Answer {
    std::uint64_t seq = 0;
    std::uint64_t id = 0;  // 0: counts nothing
    Clock::time_point writtenAt;
  };
  struct Pair {
    std::deque<Answer> answers;  // in the order the unit wrote them
    std::uint64_t lost = 0;      // answers counted lost and not yet arrived late
  };
  struct Due {
    Clock::time_point at;
    std::uint64_t key;  // a command's id, or an answer's seq
    Pair* pair = nullptr;
  };

  // Ends a command that was acknowledged or lost: it is remembered as ended.
  void finish(std::unordered_map<std::uint64_t, Command>::iterator command, Clock::time_point at);
  void push(const Receipt& receipt);
  static bool removeAnswer(Pair& pair, std::uint64_t seq, Answer* removed);

  const Clock::duration timeout_;
  mutable std::mutex lock_;
  std::set<std::string, std::less<>> commanders_;
  std::uint64_t nextId_ = 1;
  std::uint64_t nextSeq_ = 1;
  std::size_t inFlight_ = 0;
  std::unordered_map<std::uint64_t, Command> commands_;  // not yet ended
  // How commands ended (acknowledged or lost), kept for ten time-outs so that what comes
  // later is told apart as late or duplicate; what comes later still matches nothing.
  std::unordered_map<std::uint64_t, State> ended_;
  std::unordered_map<std::string, Pair> pairs_;  // node-based: a Pair never moves
  std::deque<Due> deliveryDue_;                  // by the time of the write
  std::deque<Due> answerDue_;                    // by the time of the answer's write
  std::deque<Due> forgetDue_;                    // commands that ended, in ended_
};

// "user@host" of "user@host/resource", in lower case.
std::string bareLower(std::string_view jid);

}  // namespace fleet::services
