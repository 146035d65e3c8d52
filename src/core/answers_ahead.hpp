#pragma once
// Answers worked out on threads of their own before anyone asks, each filed
// under the question it answers and handed out once. A start uses them to do
// side by side what it would otherwise wait for in turn. One thread uses an
// object; an answer nobody took is waited for when the object goes.

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orbel {

template <class T>
class AnswersAhead {
 public:
  // Starts `work` unless the question is already being answered.
  void start(std::string question, std::function<T()> work) {
    if (find(question) != entries_.end()) return;
    auto entry = std::make_unique<Entry>();
    entry->question = std::move(question);
    Entry& e = *entry;
    e.thread = std::jthread([&e, work = std::move(work)] { e.answer = work(); });
    entries_.push_back(std::move(entry));
  }

  // The answer once it is there, and none when the question was not asked
  // ahead (or its answer was taken already).
  std::optional<T> take(std::string_view question) {
    auto found = find(question);
    if (found == entries_.end()) return std::nullopt;
    std::unique_ptr<Entry> entry = std::move(*found);
    entries_.erase(found);
    entry->thread.join();
    return std::move(entry->answer);
  }

  // Answers started and not taken yet.
  std::size_t pending() const { return entries_.size(); }

 private:
  struct Entry {
    std::string question;
    std::optional<T> answer;  // written by the thread alone, read once it was joined
    std::jthread thread;      // last, so it is joined before the answer goes
  };
  auto find(std::string_view question) {
    return std::ranges::find_if(entries_, [&](const auto& e) { return e->question == question; });
  }
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace orbel
