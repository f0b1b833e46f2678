#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tally::record {

// The most a text field takes. Characters (Unicode code points) bound what
// people type and read; bytes bound what programs write. A field without a
// limit takes any length the request's size allows.
struct TextLimit {
  enum class Unit { none, characters, bytes };
  Unit unit = Unit::none;
  std::size_t most = 0;

  constexpr bool limited() const noexcept { return unit != Unit::none; }
};

constexpr TextLimit maxCharacters(std::size_t most) { return {TextLimit::Unit::characters, most}; }
constexpr TextLimit maxBytes(std::size_t most) { return {TextLimit::Unit::bytes, most}; }

// One field of a record: its JSON key, the member that holds it and, for a
// text, the most it takes.
template <class Record, class T>
struct Field {
  std::string_view key;
  T Record::*member;
  TextLimit limit{};
};

template <class Record, class T>
constexpr Field<Record, T> field(std::string_view key, T Record::*member) {
  return {key, member, {}};
}

// A text field with a limit, which the decoder enforces as it reads the text.
template <class Record>
constexpr Field<Record, std::string> field(std::string_view key, std::string Record::*member,
                                           TextLimit limit) {
  return {key, member, limit};
}

// A record declares its fields once, in order, with their JSON keys:
//
//   struct task {
//     std::int64_t TID = 0;
//     std::string Name;
//     static constexpr auto fields() {
//       return std::tuple{record::field("tid", &task::TID),
//                         record::field("name", &task::Name, record::maxCharacters(64))};
//     }
//   };
//
// A field is a signed 64-bit integer, a text, or (in a wrapper record) a list
// of records. Decoding, rendering and row scanning all work from fields().
template <class R>
concept Record = requires {
  R::fields();
};

// A key as a template argument: the text of a string literal, kept whole.
template <std::size_t N>
struct Key {
  // Implicit, so that ListOf<T, "key"> takes the literal as it is.
  constexpr Key(const char (&literal)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = literal[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
  char text[N];
};

// The wrapper record of a list: {"key": [items]}, null for no items.
template <class Item, Key K>
struct ListOf {
  using Element = Item;
  std::vector<Item> Items;
  static constexpr auto fields() { return std::tuple{field(K.view(), &ListOf::Items)}; }
};

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};

// Calls `f(key, member)` for each field of `record`, in declaration order.
template <Record R, class F>
constexpr void forEachField(R& record, F&& f) {
  std::apply([&](const auto&... fields) { (f(fields.key, record.*(fields.member)), ...); }, R::fields());
}

template <Record R, class F>
constexpr void forEachField(const R& record, F&& f) {
  std::apply([&](const auto&... fields) { (f(fields.key, record.*(fields.member)), ...); }, R::fields());
}

template <Record R>
constexpr std::size_t fieldCount() {
  return std::tuple_size_v<decltype(R::fields())>;
}

// A flat record holds only integers and texts; only those are decoded from
// requests and scanned from rows.
template <class R>
concept FlatRecord = Record<R> && []<class... Fs>(std::tuple<Fs...>*) {
  return ((std::is_same_v<std::remove_cvref_t<decltype(std::declval<R&>().*(std::declval<Fs>().member))>,
                          std::int64_t> ||
           std::is_same_v<std::remove_cvref_t<decltype(std::declval<R&>().*(std::declval<Fs>().member))>,
                          std::string>)&&...);
}(static_cast<decltype(R::fields())*>(nullptr));

}  // namespace tally::record
