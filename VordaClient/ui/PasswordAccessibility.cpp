#include "PasswordAccessibility.h"

#include <QAccessible>
#include <QLineEdit>
#include <QStyle>

namespace vorda::agent {

namespace {

QAccessible::UpdateHandler previousHandler = nullptr;
bool installed = false;
void guardUpdate(QAccessibleEvent* event);

/// Hands an event on as Qt would have without the guard.
void forward(QAccessibleEvent* event)
{
    if (previousHandler) {
        previousHandler(event);
        return;
    }
    // Qt's own path (the platform's accessibility bridge) runs only while no handler is
    // installed: step aside for this one event. Accessibility events come from the GUI thread
    // only, so no other event can slip through meanwhile. (Item views would see a table
    // model change twice this way; the agent has none.)
    QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(guardUpdate);
}

QLineEdit* maskedField(QAccessibleEvent* event)
{
    auto* edit = qobject_cast<QLineEdit*>(event->object());
    return edit && edit->echoMode() != QLineEdit::Normal ? edit : nullptr;
}

QString masked(const QLineEdit& edit, const QString& text)
{
    const auto mask = QChar(
        char16_t(edit.style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, &edit)));
    return QString(text.size(), mask);
}

void guardUpdate(QAccessibleEvent* event)
{
    QLineEdit* edit = nullptr;
    switch (event->type()) {
    case QAccessible::TextInserted:
    case QAccessible::TextRemoved:
    case QAccessible::TextUpdated:
        edit = maskedField(event);
        break;
    default:
        break;
    }
    if (!edit) {
        forward(event);
        return;
    }
    if (event->type() == QAccessible::TextInserted) {
        const auto* insert = static_cast<QAccessibleTextInsertEvent*>(event);
        QAccessibleTextInsertEvent safe(edit, insert->changePosition(),
                                        masked(*edit, insert->textInserted()));
        forward(&safe);
    } else if (event->type() == QAccessible::TextRemoved) {
        const auto* remove = static_cast<QAccessibleTextRemoveEvent*>(event);
        QAccessibleTextRemoveEvent safe(edit, remove->changePosition(),
                                        masked(*edit, remove->textRemoved()));
        forward(&safe);
    } else {
        const auto* update = static_cast<QAccessibleTextUpdateEvent*>(event);
        QAccessibleTextUpdateEvent safe(edit, update->changePosition(),
                                        masked(*edit, update->textRemoved()),
                                        masked(*edit, update->textInserted()));
        forward(&safe);
    }
}

} // namespace

void installPasswordEventGuard()
{
    if (installed) {
        return;
    }
    installed = true;
    previousHandler = QAccessible::installUpdateHandler(guardUpdate);
}

} // namespace vorda::agent
