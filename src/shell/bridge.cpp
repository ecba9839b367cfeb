// The command bridge on the shell's side: deliveries to pages, the responders and channels that send
// through them, and the decoding of command arguments.
#include <deque>

#include "shell/internal.hpp"

namespace shell {

// ---------------------------------------------------------------------------------------------------------
// Deliveries to pages: one queue per application, drained on the main thread in the order of sending.

namespace {

// Carries answers and channel messages from any thread to the page that asked, and checks the
// arguments that pages send. Responder and Channel turn a value into JSON text and pass it to
// deliver, which queues a script and schedules this drain at most once at a time. The drain takes
// the whole queue under the lock and runs the scripts without it, so sending never waits for the
// web view; the scheduled flag is cleared with the swap, so a later delivery schedules its own
// drain. The decoding functions return a failure naming the command and key.
gboolean drain_deliveries(gpointer data) {
  auto* queue = static_cast<std::shared_ptr<DeliveryQueue>*>(data);
  std::deque<std::pair<std::shared_ptr<PageLink>, std::string>> items;
  {
    std::lock_guard lock((*queue)->mutex);
    items.swap((*queue)->items);
    (*queue)->scheduled = false;
  }
  for (auto& [link, script] : items) {
    // The weak reference yields a strong one, or null once the view is gone, in which case the
    // script is dropped. The strong reference keeps the view alive during the call.
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&link->view));
    if (view == nullptr) continue;
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    g_object_unref(view);
  }
  return G_SOURCE_REMOVE;
}

// The payload must already be JSON text, since it is placed in the script unquoted. Token "ab",
// kind "resolve", id 7 and payload {"n":1} give window.__zeptuDeliver &&
// window.__zeptuDeliver("ab","resolve",7,{"n":1}); and the first test makes it do nothing in a
// page without the bridge.
void deliver(const std::shared_ptr<PageLink>& link, std::string_view kind, std::uint64_t id,
             std::string payload) {
  // The call is written around the payload where it lies: an answer can hold megabytes of preview text.
  const std::string head = "window.__zeptuDeliver && window.__zeptuDeliver(" +
                           common::to_compact_lossy(link->token) + ",\"" + std::string(kind) + "\"," +
                           std::to_string(id) + ",";
  std::string script = std::move(payload);
  script.insert(0, head);
  script.append(");");
  bool schedule = false;
  {
    std::lock_guard lock(link->queue->mutex);
    link->queue->items.emplace_back(link, std::move(script));
    // Only the delivery that finds no drain pending schedules one; three sends in a row share one
    // drain and keep their order.
    if (!link->queue->scheduled) {
      link->queue->scheduled = true;
      schedule = true;
    }
  }
  if (schedule) {
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_deliveries, new std::shared_ptr<DeliveryQueue>(link->queue),
                    [](gpointer p) { delete static_cast<std::shared_ptr<DeliveryQueue>*>(p); });
  }
}

}  // namespace

Responder::Responder(std::shared_ptr<PageLink> link, std::uint64_t id) : link_(std::move(link)), id_(id) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // The call held until now would lose its only responder, so it is rejected before being
    // overwritten. The self-assignment test keeps a live call from being rejected here.
    if (!answered()) reject("the command ended without an answer");
    link_ = std::move(other.link_);
    sink_ = std::move(other.sink_);
    id_ = other.id_;
  }
  return *this;
}

Responder::~Responder() {
  if (!answered()) reject("the command ended without an answer");
}

void Responder::answer(bool resolved, std::string json) {
  if (link_) {
    deliver(link_, resolved ? "resolve" : "reject", id_, std::move(json));
    link_.reset();
  } else if (sink_) {
    // Moved out and cleared before the call, so that code run by the sink finds this responder
    // already without one.
    auto sink = std::move(sink_);
    sink_.reset();
    (*sink)(resolved, json);
  }
}

void Responder::resolve(const common::Json& value) {
  if (!answered()) answer(true, common::to_compact_lossy(value));
}

void Responder::resolve_ordered(const common::OrderedJson& value) {
  if (!answered()) answer(true, common::to_compact_lossy_ordered(value));
}

void Responder::reject(std::string_view text) {
  if (!answered()) answer(false, common::to_compact_lossy(common::Json(std::string(text))));
}

bool Channel::send(const common::Json& message) const { return send_text(common::to_compact_lossy(message)); }

bool Channel::send_ordered(const common::OrderedJson& message) const {
  return send_text(common::to_compact_lossy_ordered(message));
}

// True means that the view still existed and the message was queued, not that the page received
// it; the view can go before the drain runs.
bool Channel::send_text(const std::string& json) const {
  if (!link_) return false;
  auto* view = g_weak_ref_get(&link_->view);
  if (view == nullptr) return false;
  g_object_unref(view);
  deliver(link_, "message", id_, json);
  return true;
}

// ---------------------------------------------------------------------------------------------------------
// Argument decoding.

namespace {
std::string decode_error(const Invocation& call, std::string_view key, std::string_view reason) {
  return "invalid argument `" + std::string(key) + "` of command `" + call.command + "`: " + std::string(reason);
}
const common::Json* find_key(const Invocation& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(std::string(key));
  return it == call.args.end() ? nullptr : &*it;
}
std::string type_name(const common::Json& v) { return v.type_name(); }
}  // namespace

// A key holding null counts as present and fails with the type error, not as missing.
common::Result<std::string> required_string(const Invocation& call, std::string_view key) {
  const common::Json* v = find_key(call, key);
  if (v == nullptr) return common::fail(decode_error(call, key, "the required key is missing"));
  if (!v->is_string()) return common::fail(decode_error(call, key, "expected a string, got " + type_name(*v)));
  return v->get<std::string>();
}

// A missing key and an explicit null both give an empty optional, while any other non-string is an
// error.
common::Result<std::optional<std::string>> optional_string(const Invocation& call, std::string_view key) {
  const common::Json* v = find_key(call, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return common::fail(decode_error(call, key, "expected a string, got " + type_name(*v)));
  return std::optional<std::string>(v->get<std::string>());
}

common::Result<common::Json> required_value(const Invocation& call, std::string_view key) {
  const common::Json* v = find_key(call, key);
  if (v == nullptr) return common::fail(decode_error(call, key, "the required key is missing"));
  return *v;
}

common::Result<Channel> Invocation::channel(std::string_view key) const {
  const common::Json* v = find_key(*this, key);
  if (v == nullptr) return common::fail(decode_error(*this, key, "the required key is missing"));
  // Matches the form that the page's Channel.toJSON produces, such as {"__zeptuChannel":3}; an
  // extra member makes it invalid.
  const common::Json* id = v->is_object() && v->size() == 1 && v->contains("__zeptuChannel") ? &(*v)["__zeptuChannel"]
                                                                                              : nullptr;
  // Refuses 1.5 and -1, and also 9223372036854775808, which turns negative when read as a signed
  // 64-bit number.
  if (id == nullptr || !id->is_number_integer() || id->get<std::int64_t>() < 0) {
    return common::fail(decode_error(*this, key, "expected a channel"));
  }
  // The channel takes this invocation's link, so its messages go to the page that made the call.
  return Channel(link, id->get<std::uint64_t>());
}

}  // namespace shell
