/*
 * Checks the form from three sides. One form, set up on a plain QWidget and shared by most tests,
 * is compared with tables of geometry, fonts, styles and texts; the meta-object of Widget is read
 * for its slots; and fresh windows are clicked while a recorder notes the BASS calls that result.
 * What is expected of sound buttons and group boxes comes from the catalogue, the rest is written
 * out here. A test that turns the shared form's page must turn it back.
 */
#include "bassrecorder.h"
#include "soundcatalogue.h"
#include "widgetprobe.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QMetaMethod>
#include <QSlider>
#include <QStackedWidget>
#include <QtTest>

// The main window's form: every widget where the designer put it, in creation
// (and Tab) order, and every control wired to the slot named for it.
class TestForm : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void widgets_data();
    void widgets();
    void soundButtons_data();
    void soundButtons();
    void tabOrder();
    void initialState();
    void soundButtonStylesAreSetWithTheirCaptions();
    void slotTable();
    void clicksReachTheirSlots_data();
    void clicksReachTheirSlots();

private:
    // A plain QWidget, so that the form is seen as setupUi() left it, before the constructor of
    // Widget can change anything.
    QWidget host;
    Ui::Widget form;
};

// Compared as text, so spacing and the closing semicolon count.
static const QString translucent = QStringLiteral("background-color: rgba(255, 255, 255, 100);");

// The caption, whatever the class calls it; push buttons and the check box both go through
// QAbstractButton. A combo box or slider gives an empty string, as its row in widgets_data()
// expects.
static QString textOf(QWidget *widget)
{
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        return button->text();
    if (auto *label = qobject_cast<QLabel *>(widget))
        return label->text();
    if (auto *box = qobject_cast<QGroupBox *>(widget))
        return box->title();
    return QString();
}

// The order in which the form creates its named widgets: the Tab order.
static QStringList creationOrder()
{
    QStringList names = {"widget", "stackedWidget", "page_1", "label", "label_2", "page_2"};
    // Adds a box and then its buttons, in the group's own order of creation and not by number.
    // Groups count from 1, the table from 0.
    const auto group = [&names](int number) {
        const SoundGroup &group = soundGroups()[number - 1];
        names << QString::fromLatin1(group.boxName);
        for (int button : group.creationOrder)
            names << QStringLiteral("pushButton_%1").arg(button);
    };
    names << "pushButton_2";
    // The groups are created in the order 4, 3, 1, 2, with other controls in between; sorting them
    // here would break tabOrder().
    group(4);
    group(3);
    names << "checkBox"
          << "pushButton_6";
    group(1);
    names << "pushButton_4"
          << "comboBox"
          << "horizontalSlider";
    group(2);
    return names;
}

void TestForm::initTestCase()
{
    // The row for "widget" looks for a parent of this name.
    host.setObjectName(QStringLiteral("Widget"));
    form.setupUi(&host);
    host.show();
    // Geometry is compared as shown, once the layouts have run.
    QVERIFY(QTest::qWaitForWindowExposed(&host));
}

// The name serves twice, as the label of the row in a failure report and as the object name to
// look up.
static void widgetRow(const char *name, const char *className, const char *parent, QRect geometry,
                      int pointSize, const QString &styleSheet, const QString &text)
{
    QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(className)
                        << QString::fromLatin1(parent) << geometry << pointSize << styleSheet
                        << text;
}

void TestForm::widgets_data()
{
    // Columns must keep the order and types in which widgetRow() streams its values, since QFETCH
    // reads them back by name and type.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<int>("pointSize"); // of the font family "黑体"; 0 for the inherited font
    QTest::addColumn<QString>("styleSheet");
    QTest::addColumn<QString>("text");

    widgetRow("widget", "QWidget", "Widget", QRect(0, 0, 765, 410), 0, QString(), QString());
    widgetRow("stackedWidget", "QStackedWidget", "widget", QRect(0, 0, 765, 410), 0, QString(),
              QString());
    widgetRow("page_1", "QWidget", "stackedWidget", QRect(0, 0, 765, 410), 0, QString(), QString());
    widgetRow("label", "QLabel", "page_1", QRect(10, 10, 431, 41), 20, QString(),
              QStringLiteral("音效下载中，请稍后..."));
    // tst_firstrun.cpp counts red pixels in this same rectangle, so the two must change together.
    widgetRow("label_2", "QLabel", "page_1", QRect(270, 160, 241, 161), 72,
              QStringLiteral("color: rgb(255, 0, 0);"), QString());
    widgetRow("page_2", "QWidget", "stackedWidget", QRect(0, 0, 765, 410), 0, QString(), QString());
    // Geometry and title come from the table of groups, so a box moved there needs no change here.
    for (const SoundGroup &group : soundGroups())
        widgetRow(group.boxName, "QGroupBox", "page_2", group.box, 0, QString(),
                  QString::fromUtf8(group.title));
    widgetRow("pushButton_2", "QPushButton", "page_2", QRect(13, 345, 86, 23), 0, translucent,
              QStringLiteral("暂停"));
    widgetRow("pushButton_4", "QPushButton", "page_2", QRect(101, 345, 86, 23), 0, translucent,
              QStringLiteral("停止"));
    widgetRow("pushButton_6", "QPushButton", "page_2", QRect(189, 345, 87, 23), 0, translucent,
              QStringLiteral("全部停止(&P)"));
    widgetRow("checkBox", "QCheckBox", "page_2", QRect(281, 348, 101, 16), 0, translucent,
              QStringLiteral("停止播放上一首"));
    widgetRow("comboBox", "QComboBox", "page_2", QRect(12, 373, 171, 22), 0, translucent,
              QString());
    widgetRow("horizontalSlider", "QSlider", "page_2", QRect(193, 375, 181, 20), 0, translucent,
              QString());
}

void TestForm::widgets()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(int, pointSize);
    QFETCH(QString, styleSheet);
    QFETCH(QString, text);

    auto *widget = host.findChild<QWidget *>(name);
    QVERIFY(widget);
    // The exact class, as text: a subclass of QPushButton would fail.
    QCOMPARE(widget->metaObject()->className(), className.toLatin1().constData());
    QCOMPARE(widget->parentWidget()->objectName(), parent);
    // A stack lays out only its current page.
    if (widget->parentWidget() == form.stackedWidget)
        form.stackedWidget->setCurrentWidget(widget);
    // Relative to the parent, so page_2 starts at (0, 0) and the buttons on it count from its
    // corner.
    QCOMPARE(widget->geometry(), geometry);
    // Back to the sound page, which initialState() expects in front and on which the later rows
    // find their widgets laid out.
    form.stackedWidget->setCurrentIndex(1);
    if (pointSize) {
        QCOMPARE(widget->font().family(), QStringLiteral("黑体"));
        QCOMPARE(widget->font().pointSize(), pointSize);
    } else {
        // Qt sets this attribute when a widget is given a font of its own, so it tells an
        // inherited font from an equal one set by hand.
        QVERIFY(!widget->testAttribute(Qt::WA_SetFont));
    }
    QCOMPARE(widget->styleSheet(), styleSheet);
    QCOMPARE(textOf(widget), text);
}

void TestForm::soundButtons_data()
{
    // Only the number goes into the row; soundButtons() looks up the entry again by it.
    QTest::addColumn<int>("number");
    for (const SoundEntry &entry : soundCatalogue())
        QTest::addRow("%d", entry.number) << entry.number;
}

// Every sound button in its group's grid, captioned from the catalogue.
void TestForm::soundButtons()
{
    QFETCH(int, number);
    const SoundEntry &entry = soundEntry(number);

    auto *button = host.findChild<QPushButton *>(QStringLiteral("pushButton_%1").arg(number));
    QVERIFY(button);
    // entry.group() counts from 1, the table from 0. Being inside the right box matters for the
    // next check too, since the button's geometry is relative to it.
    QCOMPARE(button->parentWidget()->objectName(),
             QString::fromLatin1(soundGroups()[entry.group() - 1].boxName));
    QCOMPARE(button->geometry(), entry.buttonGeometry());
    QCOMPARE(button->styleSheet(), translucent);
    QCOMPARE(button->text(), QString::fromUtf8(entry.caption));
}

void TestForm::tabOrder()
{
    const QStringList expected = creationOrder();
    QStringList chain;
    // The focus chain is a ring, so the walk ends on coming back to host. It also holds widgets
    // that take no focus, which is why labels and pages are expected in it; children that Qt makes
    // for itself are left out by name.
    for (QWidget *w = host.nextInFocusChain(); w != &host; w = w->nextInFocusChain()) {
        if (expected.contains(w->objectName()))
            chain << w->objectName();
    }
    // 80 sound buttons, 4 group boxes and 12 others. Checked apart from the chain, because a
    // button lost from the catalogue would drop out of both lists and the comparison below would
    // still pass.
    QCOMPARE(expected.size(), 96);
    QCOMPARE(chain, expected);
}

void TestForm::initialState()
{
    QCOMPARE(form.stackedWidget->count(), 2);
    QCOMPARE(form.stackedWidget->widget(0), form.page_1);
    QCOMPARE(form.stackedWidget->widget(1), form.page_2);
    QCOMPARE(form.stackedWidget->currentIndex(), 1);
    QCOMPARE(form.label_2->alignment(), Qt::AlignCenter);
    QVERIFY(!form.checkBox->isChecked());
    // The form adds no items of its own.
    QCOMPARE(form.comboBox->count(), 0);
    QCOMPARE(form.horizontalSlider->orientation(), Qt::Horizontal);
    QCOMPARE(form.horizontalSlider->minimum(), 0);
    QCOMPARE(form.horizontalSlider->maximum(), 100);
    QCOMPARE(form.horizontalSlider->singleStep(), 1);
    QCOMPARE(form.horizontalSlider->pageStep(), 10);
    QCOMPARE(form.horizontalSlider->value(), 15);
    // Position and value can differ while a slider is dragged, so both are checked.
    QCOMPARE(form.horizontalSlider->sliderPosition(), 15);
    QCOMPARE(form.horizontalSlider->tickPosition(), QSlider::TicksBelow);
    QCOMPARE(host.size(), QSize(765, 410));
    QCOMPARE(host.windowTitle(), QStringLiteral("Widget"));
}

// The sound buttons' style sheets belong to the texts: retranslating sets them
// again, while the other controls keep what setupUi gave them.
void TestForm::soundButtonStylesAreSetWithTheirCaptions()
{
    // A form of its own, because the style sheets cleared below would fail the rows that read the
    // shared one.
    QWidget window;
    Ui::Widget fresh;
    fresh.setupUi(&window);
    // Both are cleared first, so a style found after retranslateUi() was set by it: that of
    // pushButton_101 comes back, that of pushButton_2 stays empty.
    fresh.pushButton_101->setStyleSheet(QString());
    fresh.pushButton_2->setStyleSheet(QString());
    fresh.retranslateUi(&window);
    QCOMPARE(fresh.pushButton_101->styleSheet(), translucent);
    QCOMPARE(fresh.pushButton_2->styleSheet(), QString());
}

// Compares the list in order, so the slots must be declared in this sequence: the combo box, the
// slider, the sounds as the catalogue has them, then the other buttons. A slot added, renamed or
// moved in Widget needs the same change here.
void TestForm::slotTable()
{
    QStringList expected = {"on_comboBox_currentIndexChanged(int)",
                            "on_horizontalSlider_sliderMoved(int)"};
    for (const SoundEntry &entry : soundCatalogue())
        expected << QStringLiteral("on_pushButton_%1_clicked()").arg(entry.number);
    expected << "on_pushButton_2_clicked()"
             << "on_pushButton_4_clicked()"
             << "on_checkBox_clicked()"
             << "on_pushButton_6_clicked()";

    const QMetaObject &meta = Widget::staticMetaObject;
    QCOMPARE(meta.className(), "Widget");
    QStringList declared;
    // Starts at methodOffset(), past what QWidget and QObject declare. A signal or an invokable
    // method in Widget would fail the type check.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        QCOMPARE(method.methodType(), QMetaMethod::Slot);
        QCOMPARE(method.access(), QMetaMethod::Private);
        QCOMPARE(method.returnType(), int(QMetaType::Void));
        declared << QString::fromLatin1(method.methodSignature());
    }
    QCOMPARE(declared, expected);
    // Equal when the class adds no property to the inherited ones.
    QCOMPARE(meta.propertyCount(), meta.propertyOffset());
}

void TestForm::clicksReachTheirSlots_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("expectedCall");
    for (const SoundEntry &entry : soundCatalogue()) {
        // The expected text stops after " = ", before the handle, since only the start of the call
        // is compared.
        QTest::addRow("pushButton_%d", entry.number)
            << QStringLiteral("pushButton_%1").arg(entry.number)
            << QStringLiteral("StreamCreateFile(0, %1/mp3/%2.mp3, 0, 0, 0) = ")
                   .arg(QCoreApplication::applicationDirPath())
                   .arg(entry.number);
    }
    // The channel is 0 for these three, because nothing has been played yet in a window just made.
    QTest::newRow("pushButton_2") << "pushButton_2"
                                  << "ChannelPause(0)";
    QTest::newRow("pushButton_4") << "pushButton_4"
                                  << "ChannelStop(0)";
    QTest::newRow("pushButton_6") << "pushButton_6"
                                  << "ChannelStop(0)";
}

void TestForm::clicksReachTheirSlots()
{
    QFETCH(QString, control);
    QFETCH(QString, expectedCall);

    // With the folder there, the window opens on the sound page; without it, the waiting page
    // would hide the buttons from the mouse.
    QDir().mkpath(QCoreApplication::applicationDirPath() + QStringLiteral("/mp3"));
    bassrecorder::reset();
    Widget window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Drops the calls made while the window was built and shown, so that the first one recorded
    // below comes from the click.
    bassrecorder::reset();

    auto *button = window.findChild<QAbstractButton *>(control);
    QVERIFY(button);
    QTest::mouseClick(button, Qt::LeftButton);
    // Must come before first(), which needs a list that is not empty.
    QVERIFY(!bassrecorder::calls().isEmpty());
    // Only the first call is held to the text; a slot may make more after it, and a failure prints
    // them all.
    QVERIFY2(bassrecorder::calls().first().startsWith(expectedCall),
             qPrintable(bassrecorder::calls().join(QLatin1String("; "))));
}

QTEST_MAIN(TestForm)
#include "tst_form.moc"
