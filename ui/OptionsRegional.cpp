/*
 * Builds the regional page from the central configuration's region list and the stored "Regions"
 * text. LoadUserSettings clears the list and splits the stored codes, then adds one checkable item
 * for each usable configured region, ticked when its code was stored. It then adds each leftover
 * stored code as a ticked unknown region. SaveUserSettings joins the codes of the ticked items
 * back in list order. Each item keeps its code under kCodeRole, apart from its shown text.
 */
#include "ui/OptionsRegional.h"

#include "core/CentralConfig.h"
#include "core/UserSettings.h"

#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace {

QString Q(const std::u16string& text) { return QString::fromStdU16String(text); }

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

}  // namespace

COptionsRegional::COptionsRegional(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("optionsRegional"));
  auto* intro =
      new QLabel(tr("Find phone numbers and addresses written the way these regions write them:"), this);
  intro->setWordWrap(true);
  list_ = new QListWidget(this);
  list_->setObjectName(QStringLiteral("regionList"));
  list_->setAccessibleName(tr("Regions"));
  // Long names and examples wrap inside the list rather than hiding behind a scroll bar.
  list_->setWordWrap(true);
  list_->setTextElideMode(Qt::ElideNone);
  list_->setResizeMode(QListView::Adjust);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  noRegions_ =
      new QLabel(tr("This installation lists no regions; the regions chosen before are kept."), this);
  noRegions_->setObjectName(QStringLiteral("noRegionsLabel"));
  noRegions_->setWordWrap(true);
  noRegions_->setForegroundRole(QPalette::PlaceholderText);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(intro);
  layout->addWidget(list_, 1);
  layout->addWidget(noRegions_);
}

std::vector<std::u16string> COptionsRegional::SplitCodes(std::u16string_view regions) {
  std::vector<std::u16string> codes;
  size_t start = 0;
  // Using <= visits the part after the last separator too. For u" fr, ,de," the parts are " fr", "
  // ", "de" and the empty tail, which gives {"fr", "de"}. An empty text gives no codes.
  while (start <= regions.size()) {
    size_t end = regions.find(kSeparator, start);
    if (end == std::u16string_view::npos) end = regions.size();
    std::u16string_view code = regions.substr(start, end - start);
    while (!code.empty() && IsBlank(code.front())) code.remove_prefix(1);
    while (!code.empty() && IsBlank(code.back())) code.remove_suffix(1);
    if (!code.empty()) codes.emplace_back(code);
    // After the last part end equals the size, so start becomes size + 1 and the loop ends.
    start = end + 1;
  }
  return codes;
}

void COptionsRegional::AddRegion(const QString& code, const QString& name, const QString& example,
                                 bool ticked) {
  // Without an example, the item shows only its name.
  const QString text = example.isEmpty() ? name : tr("%1 \u2014 for example %2").arg(name, example);
  auto* item = new QListWidgetItem(text, list_);
  item->setData(kCodeRole, code);
  item->setToolTip(text);
  // There is no ItemIsEditable flag, so the user can tick an item but not change its text.
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
  item->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
}

void COptionsRegional::LoadUserSettings() {
  list_->clear();
  std::vector<std::u16string> stored = SplitCodes(CUserSettings().GetRegions());
  CCentralConfig config;
  config.Restore();
  listed_ = 0;
  for (int i = 0; i < config.GetRegionCount(); ++i) {
    const std::u16string code = config.GetRegionValue(i, u"code");
    // A code holding the separator could never be stored as one code.
    if (code.empty() || code.find(kSeparator) != std::u16string::npos) continue;
    const auto found = std::find(stored.begin(), stored.end(), code);
    const bool ticked = found != stored.end();
    // Each listed code uses up one stored copy, so only the stored copies left unmatched reach the
    // loop below.
    if (ticked) stored.erase(found);
    std::u16string name = config.GetRegionValue(i, u"name");
    AddRegion(Q(code), Q(name.empty() ? code : name), Q(config.GetRegionValue(i, u"example")), ticked);
    ++listed_;
  }
  // Codes this file does not list may come from a newer file or another installation.
  for (const std::u16string& code : stored) {
    // Shown ticked so that SaveUserSettings writes them back unless the user unticks them.
    AddRegion(Q(code), tr("Unknown region (%1)").arg(Q(code)), QString(), true);
  }
  UpdateControls();
}

// listed_ counts only configured regions, so the note shows even when unknown stored regions fill
// the list.
void COptionsRegional::UpdateControls() { noRegions_->setVisible(listed_ == 0); }

void COptionsRegional::SaveUserSettings() {
  std::u16string regions;
  for (int i = 0; i < list_->count(); ++i) {
    const QListWidgetItem* item = list_->item(i);
    // Unticked items drop out of the stored text, unknown ones included.
    if (item->checkState() != Qt::Checked) continue;
    if (!regions.empty()) regions += kSeparator;
    regions += item->data(kCodeRole).toString().toStdU16String();
  }
  CUserSettings().SetRegions(regions);
}
