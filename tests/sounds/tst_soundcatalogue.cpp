/*
 * Compares the sound catalogue with expected values spelled out here: numbers, captions, groups,
 * local and remote paths, mirrors, button positions and mnemonics. The data functions produce one
 * row per sound, and the matching tests look the sound up by its number; the other tests walk the
 * whole catalogue for order, totals and layout. Download addresses depend on environment variables
 * that initTestCase sets for the whole run, so a test that changes one has to put it back. A
 * change to a catalogue entry usually needs the same change in the expected rows, and perhaps in
 * the totals and the mnemonic table.
 */
#include "soundcatalogue.h"

#include <QKeySequence>
#include <QSet>
#include <QtTest>

// The catalogue against the published list of sounds, row by row.
class TestSoundCatalogue : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void entries_data();
    void entries();
    void order();
    void counts();
    void groupsHoldTheirButtons();
    void mnemonics_data();
    void mnemonics();
    void emptySettingFallsBackToBuiltIn();
};

// Gives every mirror letter its own host name, so that an address built from the wrong mirror is
// noticed. This runs once, before the first data function, and entries() relies on these exact
// values.
void TestSoundCatalogue::initTestCase()
{
    qputenv("TAMBREL_MIRROR_A", "http://a.mirror.test");
    qputenv("TAMBREL_MIRROR_B", "http://b.mirror.test");
    qputenv("TAMBREL_MIRROR_C", "http://c.mirror.test");
    qputenv("TAMBREL_MIRROR_D", "http://d.mirror.test");
}

// Adds one expected row and derives what follows from the number. For 104 the group is 104 / 100 =
// 1 and the local path is /mp3/104.mp3, although its remote file ends in .wav: the local name has
// the .mp3 ending whatever the remote type. The number is also the row's name, so a failure points
// at its sound.
static void row(int number, const char *caption, char host, const char *remotePath)
{
    QTest::addRow("%d", number) << number << QString::fromUtf8(caption) << number / 100
                                << QStringLiteral("/mp3/%1.mp3").arg(number) << host
                                << QString::fromLatin1(remotePath);
}

// The columns must stand in the order in which row() streams its values, and with the same types,
// or QtTest aborts the run.
void TestSoundCatalogue::entries_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("group");
    QTest::addColumn<QString>("localPath");
    QTest::addColumn<char>("host");
    QTest::addColumn<QString>("remotePath");

    // Line breaks and the ampersand before a mnemonic key are part of the compared caption. If a
    // key changes here, the table in mnemonics_data() has to change with it.
    row(101, "小号\n(&1)", 'A', "/Files/DownLoad/sound1/201711/9406.mp3");
    row(102, "尴尬音效\n(&2)", 'A', "/Files/DownLoad/sound1/201711/9409.mp3");
    row(103, "倒地不起\n(&3)", 'A', "/Files/DownLoad/sound1/201711/9398.mp3");
    row(104, "滑稽逃跑\n(&4)", 'B', "/Files/DownLoad/sound1/201505/5850.wav");
    row(105, "乌鸦飞过\n(&5)", 'B', "/Files/DownLoad/sound1/201505/5812.wav");
    row(106, "可疑配音\n(&6)", 'A', "/files/download/sound1/201205/1369.wav");
    row(107, "劲爆之声", 'B', "/Files/DownLoad/sound1/201501/5442.mp3");
    row(108, "鹰啸声", 'A', "/files/download/sound1/201210/2242.mp3");
    row(109, "耳光声", 'A', "/files/download/sound1/201405/4462.mp3");
    row(110, "嘘\n(&7)", 'A', "/Files/DownLoad/sound1/201707/8957.mp3");
    row(111, "红子叫声", 'A', "/files/download/sound1/201402/4150.wav");
    row(112, "狗叫声", 'A', "/files/download/sound1/201402/4139.wav");
    row(113, "小黄人\n笑声", 'A', "/files/download/sound1/201402/4071.mp3");
    row(114, "灿烂的\n笑声(&A)", 'C', "/Files/DownLoad/sound1/201512/6647.wav");
    row(115, "突然大笑", 'D', "/Files/DownLoad/sound1/201512/6668.wav");
    row(116, "萝莉笑声\n(&8)", 'A', "/Files/DownLoad/sound1/201710/9330.mp3");
    row(117, "汤姆猫\n的笑声", 'A', "/Files/DownLoad/sound1/201710/9319.mp3");
    row(118, "啄木鸟伍迪\n的笑声(&9)", 'C', "/Files/DownLoad/sound1/201511/6559.wav");
    row(119, "童趣笑声", 'A', "/Files/DownLoad/sound1/201706/8838.mp3");
    row(120, "搞笑笑声\n(&0)", 'A', "/files/download/sound1/201208/1821.mp3");
    row(201, "森林成群\n鸟叫声(&Q)", 'A', "/Files/DownLoad/sound1/201711/9389.mp3");
    row(202, "3D音效\n鸟叫声", 'A', "/files/download/sound1/201406/4510.wav");
    row(203, "乌鸦叫声\n(&W)", 'A', "/files/download/sound1/201210/2176.wav");
    row(204, "大鸟音效", 'A', "/files/download/sound1/201208/1817.wav");
    row(205, "夜莺叫声\n(&E)", 'A', "/files/download/sound1/201205/1431.wav");
    row(206, "黄颈啄木鸟\n叫声", 'A', "/Files/DownLoad/sound1/201411/5123.wav");
    row(207, "小鸟嘀嘀\n叫声", 'A', "/files/download/sound/huang/cd9/wav/284.wav");
    row(208, "鱼鸟叫声", 'A', "/files/download/sound1/201203/1009.wav");
    row(209, "天竺鼠叫声", 'A', "/files/download/sound1/201203/1007.wav");
    row(210, "猫头鹰音效\n(&Y)", 'A', "/files/download/sound1/201205/1471.wav");
    row(211, "蝉(&C)", 'A', "/Files/DownLoad/sound1/201504/5701.wav");
    row(212, "狼嚎声", 'A', "/Files/DownLoad/sound1/201602/6931.wav");
    row(213, "山猫的叫声", 'A', "/files/download/sound1/201409/4939.wav");
    row(214, "驴叫音", 'A', "/Files/DownLoad/sound1/201504/5799.wav");
    row(215, "羊叫声", 'A', "/files/download/sound1/201208/1887.wav");
    row(216, "矶鹬鸟\n叫声", 'A', "/files/download/sound1/201202/822.wav");
    row(217, "嘲鸟(&N)", 'A', "/files/download/sound1/201203/1067.wav");
    row(218, "鹅叫声", 'A', "/files/download/sound1/201202/819.wav");
    row(219, "红鹤叫声", 'A', "/files/download/sound1/201202/820.wav");
    row(220, "唐纳雀音\n(&T)", 'A', "/files/download/sound1/201203/1077.wav");
    row(301, "穿靴子\n的猫", 'A', "/files/download/sound1/201207/1773.wav");
    row(302, "大白鲨\n(&S)", 'A', "/files/download/sound1/201206/1581.wav");
    row(303, "故事类段落", 'A', "/files/download/sound1/201203/1017.wav");
    row(304, "金像奖颁奖", 'A', "/files/download/sound1/201202/682.mp3");
    row(305, "三国杀(&G)", 'A', "/files/download/sound1/201202/629.wav");
    row(306, "孤岛危机", 'A', "/files/download/sound1/201407/4717.wav");
    row(307, "小鸟爆破", 'A', "/files/download/sound1/201407/4674.wav");
    row(308, "神话风云", 'A', "/files/download/sound1/201407/4618.wav");
    row(309, "燃烧的蔬菜", 'A', "/files/download/sound1/201407/4660.wav");
    row(310, "捕鱼达人\n(&B)", 'A', "/files/download/sound1/201407/4621.wav");
    row(311, "三国物语", 'A', "/Files/DownLoad/sound1/201711/9357.wav");
    row(312, "跑跑卡丁车\n(&R)", 'A', "/files/download/sound1/201402/4136.wav");
    row(313, "回梦游仙\n(&U)", 'A', "/files/download/sound1/201407/4653.wav");
    row(314, "时空猎人", 'A', "/Files/DownLoad/sound1/201612/8159.wav");
    row(315, "剑魂之刃", 'A', "/Files/DownLoad/sound1/201612/8109.wav");
    row(316, "宠物旅馆", 'A', "/Files/DownLoad/sound1/201710/9343.wav");
    row(317, "英雄联盟", 'A', "/Files/DownLoad/sound1/201705/8721.wav");
    row(318, "剑灵(&J)", 'A', "/files/download/sound1/201407/4711.wav");
    row(319, "天天炫斗", 'A', "/Files/DownLoad/sound1/201612/8162.wav");
    row(320, "欢乐斗地主", 'A', "/files/download/sound1/201202/667.wav");
    row(401, "非主流\n主题曲", 'A', "/files/download/sound1/201405/4443.wav");
    row(402, "非主流\n搞笑(&Z)", 'A', "/Files/DownLoad/sound1/201706/8787.wav");
    row(403, "韩国\n非主流(&X)", 'A', "/files/download/sound1/201404/4282.wav");
    row(404, "非诚勿扰\n女主角出场", 'A', "/files/download/sound1/201308/3461.wav");
    row(405, "非诚勿扰\n男主角出场", 'A', "/files/download/sound1/201208/1938.wav");
    row(406, "非诚勿扰\n女主角被\n选中上台", 'A', "/files/download/sound1/201309/3476.wav");
    row(407, "非诚勿扰\n亮灯(&D)", 'A', "/files/download/sound/huang/cd9/wav/502.wav");
    row(408, "非诚勿扰\n牵手成功", 'A', "/Files/DownLoad/sound1/201604/7183.wav");
    row(409, "非诚勿扰\n小孩笑声", 'A', "/files/download/sound1/201312/3893.wav");
    row(410, "节目骤停\n(&I)", 'A', "/files/download/sound1/201310/3615.wav");
    row(411, "奔跑吧兄弟\n节目开头", 'A', "/Files/DownLoad/sound1/201706/8893.wav");
    row(412, "娱乐节目\n片头(&V)", 'A', "/files/download/sound1/201410/5047.wav");
    row(413, "节目主持人\n开场上台", 'A', "/Files/DownLoad/sound1/201501/5428.wav");
    row(414, "背景音效\n(&B)", 'A', "/files/download/sound/huang/cd6/wav/201.wav");
    row(415, "迪迦奥特曼\n出场(&M)", 'A', "/files/download/sound1/201407/4659.wav");
    row(416, "栏目\n气势宣传", 'A', "/files/download/sound1/201202/644.mp3");
    row(417, "焦点栏目\n片头(&L)", 'A', "/files/download/sound1/201304/2985.wav");
    row(418, "电影公司\n片头", 'A', "/files/download/sound1/201302/2710.wav");
    row(419, "海豚音\n(&O)", 'A', "/files/download/sound1/201206/1531.wav");
    row(420, "花仙子\n动画片", 'A', "/files/download/sound1/201410/5001.wav");
}

void TestSoundCatalogue::entries()
{
    QFETCH(int, number);
    QFETCH(QString, caption);
    QFETCH(int, group);
    QFETCH(QString, localPath);
    QFETCH(char, host);
    QFETCH(QString, remotePath);

    // The lookup goes by number, so the entry's own number is checked first; a lookup that
    // returned a neighbour would otherwise show up as a puzzling caption mismatch.
    const SoundEntry &entry = soundEntry(number);
    QCOMPARE(entry.number, number);
    QCOMPARE(QString::fromUtf8(entry.caption), caption);
    QCOMPARE(entry.group(), group);
    QCOMPARE(entry.localPath(), localPath);
    QCOMPARE(entry.mirror, host);
    QCOMPARE(QString::fromLatin1(entry.remotePath), remotePath);
    const QString base = QStringLiteral("http://%1.mirror.test").arg(QChar(host).toLower());
    QCOMPARE(downloadUrl(entry), base + remotePath);
}

void TestSoundCatalogue::order()
{
    // Builds 101 to 120, 201 to 220, 301 to 320 and 401 to 420. Comparing whole lists catches a
    // gap, a duplicate, an extra entry and a swapped pair alike, which looking sounds up by number
    // in entries() would not.
    QVector<int> expected;
    for (int group = 1; group <= 4; ++group)
        for (int position = 1; position <= 20; ++position)
            expected.append(group * 100 + position);
    QVector<int> numbers;
    for (const SoundEntry &entry : soundCatalogue())
        numbers.append(entry.number);
    QCOMPARE(numbers, expected);
}

void TestSoundCatalogue::counts()
{
    // Totals over the whole catalogue. They have to be adjusted when an entry moves to another
    // mirror, changes its remote file type or gains its first line break.
    QMap<char, int> perHost;
    int remoteMp3 = 0;
    int singleLine = 0;
    QSet<QString> localPaths;
    QSet<QString> remotePaths;
    for (const SoundEntry &entry : soundCatalogue()) {
        ++perHost[entry.mirror];
        // The bool counts as 0 or 1, so this adds one for each remote path that ends in .mp3; the
        // next line counts captions without a line break in the same way.
        remoteMp3 += QByteArray(entry.remotePath).endsWith(".mp3");
        singleLine += !QByteArray(entry.caption).contains('\n');
        localPaths.insert(entry.localPath());
        remotePaths.insert(QString::fromLatin1(entry.remotePath));
    }
    // The four mirrors add up to 74 + 3 + 2 + 1 = 80, so no entry can carry any other letter while
    // the catalogue has 80 entries.
    QCOMPARE(perHost.value('A'), 74);
    QCOMPARE(perHost.value('B'), 3);
    QCOMPARE(perHost.value('C'), 2);
    QCOMPARE(perHost.value('D'), 1);
    QCOMPARE(remoteMp3, 15);
    QCOMPARE(singleLine, 33);
    // A set drops duplicates, so 80 distinct paths mean that no two sounds share a local file,
    // where one would overwrite the other, or a remote one.
    QCOMPARE(localPaths.size(), 80);
    QCOMPARE(remotePaths.size(), 80);
    QCOMPARE(QByteArray(soundEntry(406).caption).count('\n'), 2);
}

// Each group box creates its own 20 buttons once each, and they stand inside
// it without covering one another.
void TestSoundCatalogue::groupsHoldTheirButtons()
{
    // Groups are numbered from 1 but stored from index 0, so group 4 is read from index 3.
    for (int number = 1; number <= 4; ++number) {
        const SoundGroup &group = soundGroups()[number - 1];
        QList<int> created(std::begin(group.creationOrder), std::end(group.creationOrder));
        std::sort(created.begin(), created.end());
        QList<QRect> buttons;
        for (const SoundEntry &entry : soundCatalogue()) {
            if (entry.group() != number)
                continue;
            QVERIFY(created.contains(entry.number));
            const QRect button = entry.buttonGeometry();
            // The box is moved to the origin because button positions are relative to their group
            // box, not to the window. A button may touch the edge of the box but not cross it.
            QVERIFY2(QRect(QPoint(), group.box.size()).contains(button), group.boxName);
            // Each button is compared with those already accepted, which covers every pair in the
            // group once. Buttons that stand edge to edge do not intersect.
            for (const QRect &other : qAsConst(buttons))
                QVERIFY2(!other.intersects(button), qPrintable(QString::number(entry.number)));
            buttons << button;
        }
        // Every sound of the group was found in the list above. A length of 20 with 20 distinct
        // values then rules out repeated and foreign numbers, given the 20 sounds per group that
        // order() checks.
        QCOMPARE(created.size(), 20);
        QCOMPARE(QSet<int>(created.begin(), created.end()).size(), 20);
    }
}

void TestSoundCatalogue::mnemonics_data()
{
    // Expected keys by sound number. The letters are upper case because Qt's key codes for letters
    // and digits equal their upper-case ASCII values, which lets a char be combined with Qt::ALT
    // below. Keys need not be unique: B belongs to both 310 and 414.
    const QMap<int, char> keys = {
        {101, '1'}, {102, '2'}, {103, '3'}, {104, '4'}, {105, '5'}, {106, '6'}, {110, '7'},
        {114, 'A'}, {116, '8'}, {118, '9'}, {120, '0'}, {201, 'Q'}, {203, 'W'}, {205, 'E'},
        {210, 'Y'}, {211, 'C'}, {217, 'N'}, {220, 'T'}, {302, 'S'}, {305, 'G'}, {310, 'B'},
        {312, 'R'}, {313, 'U'}, {318, 'J'}, {402, 'Z'}, {403, 'X'}, {407, 'D'}, {410, 'I'},
        {412, 'V'}, {414, 'B'}, {415, 'M'}, {417, 'L'}, {419, 'O'},
    };
    QTest::addColumn<int>("number");
    QTest::addColumn<QKeySequence>("mnemonic");
    // Rows are made for the whole catalogue, not just for the table. The 47 sounds without a key
    // expect an empty sequence, so a stray ampersand in their captions fails too.
    for (const SoundEntry &entry : soundCatalogue()) {
        const QKeySequence mnemonic = keys.contains(entry.number)
                                          ? QKeySequence(Qt::ALT | keys.value(entry.number))
                                          : QKeySequence();
        QTest::addRow("%d", entry.number) << entry.number << mnemonic;
    }
}

void TestSoundCatalogue::mnemonics()
{
    QFETCH(int, number);
    QFETCH(QKeySequence, mnemonic);
    // Qt takes the character after the ampersand: the caption of 114 contains (&A) and gives
    // Alt+A.
    QCOMPARE(QKeySequence::mnemonic(QString::fromUtf8(soundEntry(number).caption)), mnemonic);
}

// Sound 115 is used because it is the one entry on mirror D, the mirror whose variable is changed
// here. The test also needs downloadUrl() to read the variable at each call; a cached value would
// make both addresses equal.
void TestSoundCatalogue::emptySettingFallsBackToBuiltIn()
{
    const QString overridden = downloadUrl(soundEntry(115));
    QVERIFY(overridden.startsWith(QLatin1String("http://d.mirror.test/")));
    qputenv("TAMBREL_MIRROR_D", "");
    const QString builtIn = downloadUrl(soundEntry(115));
    // Put back before the checks, because a failing QVERIFY returns at once and would leave the
    // changed value behind.
    qputenv("TAMBREL_MIRROR_D", "http://d.mirror.test");
    // The built-in host is not spelled out here: the address must have the http scheme, end in the
    // same remote path and differ from the overridden one.
    QVERIFY(builtIn.startsWith(QLatin1String("http://")));
    QVERIFY(builtIn.endsWith(QLatin1String(soundEntry(115).remotePath)));
    QVERIFY(builtIn != overridden);
}

// Key sequences and rectangles are plain values, so no GUI application or display is needed.
QTEST_GUILESS_MAIN(TestSoundCatalogue)
#include "tst_soundcatalogue.moc"
