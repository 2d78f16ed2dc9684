// The address-book page and the "Send To" look-ups over a large book: filling the page,
// the changes a book read at sign-in announces (one per contact), filtering as one types,
// and the drop-down list of matches. Each should grow with the book, not with its square.
#include "core/KeloData.h"
#include "core/KeloFieldNames.h"
#include "hub/UserContacts.h"
#include "ui/AddressBookView3.h"
#include "ui/SendMessageView3.h"

#include "BenchEnvironment.h"

#include <benchmark/benchmark.h>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::u16string Text(const std::string& text) { return QString::fromStdString(text).toStdU16String(); }

// Contacts "Contact 0" to "Contact n-1", numbers 5550000 upwards, every third one free.
void Fill(CUserContacts& book, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    auto bag = std::make_unique<CKeloData>();
    bag->Set(KeloField::kItemType, KeloItemType::kContact);
    bag->Set(KeloField::kItemKey, Text("key" + std::to_string(i)));
    bag->Set(KeloField::kName, Text("Contact " + std::to_string(i)));
    bag->Set(KeloField::kNumber, Text(std::to_string(5550000 + i)));
    bag->Set(KeloField::kTextCostPaid, i % 3 == 0 ? u"0" : u"1");
    book.Add(std::move(bag));
  }
}

void BM_PopulateContactList(benchmark::State& state) {
  CUserContacts book;
  Fill(book, state.range(0));
  CAddressBookView3 view(nullptr, &book, CAddressBookView3::Mode::kPage);
  for (auto _ : state) view.PopulateContactList();
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PopulateContactList)
    ->RangeMultiplier(5)
    ->Range(200, 5000)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

void BM_ApplyAnnouncedContacts(benchmark::State& state) {
  CUserContacts book;
  Fill(book, state.range(0));
  CAddressBookView3 view(nullptr, &book, CAddressBookView3::Mode::kPage);
  for (auto _ : state) {
    // As a book read again announces every contact: each row is looked up and refilled.
    for (int32_t id = 1; id <= state.range(0); ++id) view.ContactChanged(id);
    view.ApplyContactChanges();
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ApplyAnnouncedContacts)
    ->RangeMultiplier(5)
    ->Range(200, 5000)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

void BM_FilterAsOneTypes(benchmark::State& state) {
  CUserContacts book;
  Fill(book, state.range(0));
  CAddressBookView3 view(nullptr, &book, CAddressBookView3::Mode::kPage);
  const QString needles[] = {QStringLiteral("4"), QStringLiteral("42"), QStringLiteral("")};
  size_t next = 0;
  for (auto _ : state) view.SearchField()->setText(needles[next++ % std::size(needles)]);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FilterAsOneTypes)
    ->RangeMultiplier(5)
    ->Range(200, 5000)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

void BM_TypeADestination(benchmark::State& state) {
  CUserContacts book;
  Fill(book, state.range(0));
  CSendMessageView3 view(nullptr, &book);
  for (auto _ : state) {
    view.DestinationField()->SetDestinations(QString());
    for (const char c : std::string("Contact 4")) {
      QKeyEvent press(QEvent::KeyPress, QChar(c).toUpper().unicode(), Qt::NoModifier, QString(QChar(c)));
      QApplication::sendEvent(view.DestinationField(), &press);
    }
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TypeADestination)
    ->RangeMultiplier(5)
    ->Range(200, 5000)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return RunWidgetBenchmarks(argc, argv, "kelo-book-bench"); }
