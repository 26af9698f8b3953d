/*
 * Turns the CAN source's events on the served interface into desktop notifications, and the
 * interface's problems into warnings. Serve names the interface (empty: none) and whether to
 * notify, then runs Check, which lists the interfaces, collects each problem's fix into fixes_ and
 * passes the warning text to said_. OnEvent runs Check again on each event except error frames and
 * lost receptions, so fixes_ is current when NotificationFor builds a notification from that
 * event.
 */
#include "tran/core/interface_advice.h"

#include "tran/base/report.h"
#include "tran/can/can_fixes.h"
#include "tran/can/can_interfaces.h"

namespace tran {

namespace {

// Only a warning state among state changes is left out, as it neither stops nor restarts frames;
// error frames and lost receptions never notify.
bool StopsOrRestartsFrames(const SourceEvent& event) {
  switch (event.kind) {
    case SourceEvent::Kind::kState:
      return event.state != ControllerState::kWarning;
    case SourceEvent::Kind::kDown:
    case SourceEvent::Kind::kUp:
    case SourceEvent::Kind::kGone:
    case SourceEvent::Kind::kBack:
      return true;
    case SourceEvent::Kind::kRxLost:
    case SourceEvent::Kind::kErrorFrame:
      break;
  }
  return false;
}

// A back event stops frames only when the interface came back down; bus-off, down and gone always
// do.
bool StopsFrames(const SourceEvent& event) {
  switch (event.kind) {
    case SourceEvent::Kind::kState:
      return event.state == ControllerState::kBusOff;
    case SourceEvent::Kind::kDown:
    case SourceEvent::Kind::kGone:
      return true;
    case SourceEvent::Kind::kBack:
      return !event.up;
    default:
      return false;
  }
}

}  // namespace

std::optional<Notification> NotificationFor(const SourceEvent& event,
                                            const std::vector<std::string>& fixes) {
  if (!StopsOrRestartsFrames(event) || event.text.empty()) return std::nullopt;
  // "can0 is bus-off; frames ..." and "can0 is error-passive (tx errors ...)": the change
  // itself is the summary, what follows the body.
  Notification notification;
  // With '(' as the cut, "x is error-passive (tx errors 128)" gives the summary "x is
  // error-passive" once its trailing space is trimmed, and the body "tx errors 128" once the
  // closing parenthesis is dropped.
  const std::size_t cut = event.text.find_first_of(";(");
  notification.summary = event.text.substr(0, cut);
  while (!notification.summary.empty() && notification.summary.back() == ' ') {
    notification.summary.pop_back();
  }
  if (cut != std::string::npos) {
    std::string rest = event.text.substr(cut + 1);
    if (event.text[cut] == '(' && !rest.empty() && rest.back() == ')') rest.pop_back();
    notification.body = rest.substr(rest.find_first_not_of(' '));
  }
  // Fixes are added only when frames stop, one line each, in the order Check found the problems.
  if (StopsFrames(event)) {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on a chain of + here.
    for (const std::string& fix : fixes) {
      if (!notification.body.empty()) notification.body += '\n';
      notification.body.append("To mend it: ").append(fix);
    }
  }
  notification.urgency = StopsFrames(event) ? Urgency::kCritical : Urgency::kNormal;
  return notification;
}

void InterfaceAdvice::Serve(const std::string& iface, bool notify) {
  iface_ = iface;
  notify_ = notify;
  // Resetting said_ lets the new interface's problems be reported even if they read the same as
  // before.
  said_.Reset();
  Check();
}

void InterfaceAdvice::OnEvent(const SourceEvent& event) {
  if (event.kind == SourceEvent::Kind::kErrorFrame || event.kind == SourceEvent::Kind::kRxLost) {
    return;
  }
  Check();
  if (!notify_) return;
  const std::optional<Notification> notification = NotificationFor(event, fixes_);
  if (!notification) return;
  // The notifier is made at the first notification, not before.
  if (!notifier_) notifier_ = std::make_unique<DesktopNotifier>(loop_);
  notifier_->Notify(std::string(event.iface), notification->summary, notification->body,
                    notification->urgency);
}

void InterfaceAdvice::Check() {
  fixes_.clear();
  // With no interface, fixes_ stays empty and said_ is not told.
  if (iface_.empty()) return;
  std::string said;
  for (const CanInterface& link : ListCanInterfaces().value_or(std::vector<CanInterface>{})) {
    if (link.name != iface_) continue;
    for (const CanProblem& problem : FindCanProblems(link)) {
      fixes_.push_back(problem.fix);
      if (!said.empty()) said += '\n';
      said.append(iface_).append(": ").append(problem.what).append("; fix: ").append(problem.fix);
      if (!problem.note.empty()) said.append(" (").append(problem.note).append(")");
    }
  }
  said_.Tell(said, [&](const std::string&) {
    std::size_t start = 0;
    // Splits the joined text at newlines, one warning per problem; empty text gives none.
    for (std::size_t end; start < said.size(); start = end + 1) {
      end = said.find('\n', start);
      if (end == std::string::npos) end = said.size();
      ReportWarning(said.substr(start, end - start));
    }
  });
}

}  // namespace tran
