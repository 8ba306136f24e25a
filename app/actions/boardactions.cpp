/*
 * Builds one table of actions, the catalogue's sounds followed by three fixed controls, and clicks
 * the button an action names. Lookups return pointers into that table, which is not changed once
 * built, so a pointer can be kept and passed between threads.
 */
#include "boardactions.h"

#include "soundcatalogue.h"

#include <QAbstractButton>
#include <QRegularExpression>
#include <QWidget>

namespace {

QVector<BoardAction> makeActions()
{
    QVector<BoardAction> actions;
    for (const SoundEntry &entry : soundCatalogue())
        actions.append({QStringLiteral("play-%1").arg(entry.number), plainCaption(entry.caption),
                        QStringLiteral("pushButton_%1").arg(entry.number)});
    actions.append({QStringLiteral("pause-resume"), QStringLiteral("暂停/继续"),
                    QStringLiteral("pushButton_2")});
    actions.append(
        {QStringLiteral("stop"), QStringLiteral("停止"), QStringLiteral("pushButton_4")});
    actions.append(
        {QStringLiteral("stop-all"), QStringLiteral("全部停止"), QStringLiteral("pushButton_6")});
    return actions;
}

} // namespace

const QVector<BoardAction> &boardActions()
{
    // Built on the first call. Initialisation of a local static is thread-safe, which matters
    // because HTTP threads and the board's thread both look up actions.
    static const QVector<BoardAction> actions = makeActions();
    return actions;
}

const BoardAction *soundAction(quint32 number)
{
    return boardAction(QStringLiteral("play-%1").arg(number));
}

const BoardAction *boardAction(const QString &id)
{
    for (const BoardAction &action : boardActions())
        if (action.id == id)
            return &action;
    return nullptr;
}

bool press(QWidget *board, const BoardAction &action)
{
    // The search by object name covers nested children and touches widgets, so this must run in
    // the board's thread.
    auto *button = board->findChild<QAbstractButton *>(action.buttonName);
    if (!button || !button->isEnabled())
        return false;
    // click() works on a button of the hidden page too (the waiting page of
    // the first run hides the sounds), as the mnemonics do.
    button->click();
    return true;
}

QString plainCaption(const char *caption)
{
    // The dot stands for exactly one character: "笑声(&A)" becomes "笑声", while an "&A" without
    // brackets stays.
    static const QRegularExpression mnemonic(QStringLiteral("\\(&.\\)"));
    return QString::fromUtf8(caption).remove(mnemonic).remove(QLatin1Char('\n'));
}
