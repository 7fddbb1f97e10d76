/*
 * Installs Qt's Ukrainian translation in the running application once, with a small second
 * translator above it for a single word. The first translator is a named child of the application,
 * and finding that child is how a repeated call knows the work is done. The QCoreApplication must
 * exist before the call, since its instance is used without a check.
 */
#include "stand/gui/standard_texts.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "stand/gui/dialogs.h"
#include "stand/util/logging.h"
#include "stand/util/text.h"

namespace stand::gui {
namespace {

const QString TRANSLATION = QStringLiteral("qtbase_uk");
const QString TRANSLATOR_NAME = QStringLiteral("ukrainian-standard-texts");

// Qt's Ukrainian translation leaves the "OK" button in English; installed after it, this one is
// asked first.
class MissingWords : public QTranslator {
 public:
  using QTranslator::QTranslator;
  QString translate(const char* context, const char* source, const char* /*disambiguation*/, int /*n*/) const override {
    if (qstrcmp(context, "QPlatformTheme") == 0 && qstrcmp(source, "OK") == 0) return QStringLiteral("Гаразд");
    // A null string tells Qt to ask the translator installed before this one.
    return {};
  }
  // No .qm file is loaded here, so the base class would call itself empty and installTranslator()
  // would send no LanguageChange event.
  bool isEmpty() const override { return false; }
};

}  // namespace

bool use_ukrainian_standard_texts(const std::optional<std::filesystem::path>& own_folder) {
  QCoreApplication* application = QCoreApplication::instance();
  if (application->findChild<QTranslator*>(TRANSLATOR_NAME, Qt::FindDirectChildrenOnly)) return true;
  auto* translator = new QTranslator(application);
  translator->setObjectName(TRANSLATOR_NAME);
  const bool loaded = (own_folder && translator->load(TRANSLATION, qtext(strings::utf8(*own_folder)))) ||
                      translator->load(TRANSLATION, QLibraryInfo::path(QLibraryInfo::TranslationsPath));
  if (!loaded) {
    // Left alive, the named child would make the next call return true with nothing loaded.
    delete translator;
    logging::get("gui")->warn("переклад Qt ({}.qm) не знайдено: стандартні кнопки будуть англійською",
                              TRANSLATION.toStdString());
    return false;
  }
  QCoreApplication::installTranslator(translator);
  QCoreApplication::installTranslator(new MissingWords(translator));
  return true;
}

}  // namespace stand::gui
