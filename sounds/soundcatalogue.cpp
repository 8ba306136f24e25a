/*
 * Holds the fixed table of eighty sounds and the layout of the four boxes their buttons sit in,
 * both constants handed out by reference. A sound's number ties the two together: its hundreds
 * give the group and its last two digits, 01 to 20, the place within it. Table index, local file
 * name and button rectangle all follow from that number, so renumbering a sound moves all three.
 * Only the download address depends on something outside the tables, the mirror settings.
 */
#include "soundcatalogue.h"

#include "settings.h"

#include <QtGlobal>

namespace {

// The order is part of the data: soundEntry() computes an index instead of searching, so the rows
// must stay sorted with twenty to a group and no number left out. In the labels "&" marks the
// shortcut key, as Qt button texts do, and "\n" breaks the line. The letter selects the mirror
// host. Remote paths start with a slash, since the host's base address ends without one, and their
// mixed upper and lower case is to be kept, as URL paths are case-sensitive.
const SoundCatalogue catalogue = {{
    // Group 1, "常用"
    {101, "小号\n(&1)", 'A', "/Files/DownLoad/sound1/201711/9406.mp3"},
    {102, "尴尬音效\n(&2)", 'A', "/Files/DownLoad/sound1/201711/9409.mp3"},
    {103, "倒地不起\n(&3)", 'A', "/Files/DownLoad/sound1/201711/9398.mp3"},
    {104, "滑稽逃跑\n(&4)", 'B', "/Files/DownLoad/sound1/201505/5850.wav"},
    {105, "乌鸦飞过\n(&5)", 'B', "/Files/DownLoad/sound1/201505/5812.wav"},
    {106, "可疑配音\n(&6)", 'A', "/files/download/sound1/201205/1369.wav"},
    {107, "劲爆之声", 'B', "/Files/DownLoad/sound1/201501/5442.mp3"},
    {108, "鹰啸声", 'A', "/files/download/sound1/201210/2242.mp3"},
    {109, "耳光声", 'A', "/files/download/sound1/201405/4462.mp3"},
    {110, "嘘\n(&7)", 'A', "/Files/DownLoad/sound1/201707/8957.mp3"},
    {111, "红子叫声", 'A', "/files/download/sound1/201402/4150.wav"},
    {112, "狗叫声", 'A', "/files/download/sound1/201402/4139.wav"},
    {113, "小黄人\n笑声", 'A', "/files/download/sound1/201402/4071.mp3"},
    {114, "灿烂的\n笑声(&A)", 'C', "/Files/DownLoad/sound1/201512/6647.wav"},
    {115, "突然大笑", 'D', "/Files/DownLoad/sound1/201512/6668.wav"},
    {116, "萝莉笑声\n(&8)", 'A', "/Files/DownLoad/sound1/201710/9330.mp3"},
    {117, "汤姆猫\n的笑声", 'A', "/Files/DownLoad/sound1/201710/9319.mp3"},
    {118, "啄木鸟伍迪\n的笑声(&9)", 'C', "/Files/DownLoad/sound1/201511/6559.wav"},
    {119, "童趣笑声", 'A', "/Files/DownLoad/sound1/201706/8838.mp3"},
    {120, "搞笑笑声\n(&0)", 'A', "/files/download/sound1/201208/1821.mp3"},
    // Group 2, "动物叫声"
    {201, "森林成群\n鸟叫声(&Q)", 'A', "/Files/DownLoad/sound1/201711/9389.mp3"},
    {202, "3D音效\n鸟叫声", 'A', "/files/download/sound1/201406/4510.wav"},
    {203, "乌鸦叫声\n(&W)", 'A', "/files/download/sound1/201210/2176.wav"},
    {204, "大鸟音效", 'A', "/files/download/sound1/201208/1817.wav"},
    {205, "夜莺叫声\n(&E)", 'A', "/files/download/sound1/201205/1431.wav"},
    {206, "黄颈啄木鸟\n叫声", 'A', "/Files/DownLoad/sound1/201411/5123.wav"},
    {207, "小鸟嘀嘀\n叫声", 'A', "/files/download/sound/huang/cd9/wav/284.wav"},
    {208, "鱼鸟叫声", 'A', "/files/download/sound1/201203/1009.wav"},
    {209, "天竺鼠叫声", 'A', "/files/download/sound1/201203/1007.wav"},
    {210, "猫头鹰音效\n(&Y)", 'A', "/files/download/sound1/201205/1471.wav"},
    {211, "蝉(&C)", 'A', "/Files/DownLoad/sound1/201504/5701.wav"},
    {212, "狼嚎声", 'A', "/Files/DownLoad/sound1/201602/6931.wav"},
    {213, "山猫的叫声", 'A', "/files/download/sound1/201409/4939.wav"},
    {214, "驴叫音", 'A', "/Files/DownLoad/sound1/201504/5799.wav"},
    {215, "羊叫声", 'A', "/files/download/sound1/201208/1887.wav"},
    {216, "矶鹬鸟\n叫声", 'A', "/files/download/sound1/201202/822.wav"},
    {217, "嘲鸟(&N)", 'A', "/files/download/sound1/201203/1067.wav"},
    {218, "鹅叫声", 'A', "/files/download/sound1/201202/819.wav"},
    {219, "红鹤叫声", 'A', "/files/download/sound1/201202/820.wav"},
    {220, "唐纳雀音\n(&T)", 'A', "/files/download/sound1/201203/1077.wav"},
    // Group 3, "背景音"
    {301, "穿靴子\n的猫", 'A', "/files/download/sound1/201207/1773.wav"},
    {302, "大白鲨\n(&S)", 'A', "/files/download/sound1/201206/1581.wav"},
    {303, "故事类段落", 'A', "/files/download/sound1/201203/1017.wav"},
    {304, "金像奖颁奖", 'A', "/files/download/sound1/201202/682.mp3"},
    {305, "三国杀(&G)", 'A', "/files/download/sound1/201202/629.wav"},
    {306, "孤岛危机", 'A', "/files/download/sound1/201407/4717.wav"},
    {307, "小鸟爆破", 'A', "/files/download/sound1/201407/4674.wav"},
    {308, "神话风云", 'A', "/files/download/sound1/201407/4618.wav"},
    {309, "燃烧的蔬菜", 'A', "/files/download/sound1/201407/4660.wav"},
    {310, "捕鱼达人\n(&B)", 'A', "/files/download/sound1/201407/4621.wav"},
    {311, "三国物语", 'A', "/Files/DownLoad/sound1/201711/9357.wav"},
    {312, "跑跑卡丁车\n(&R)", 'A', "/files/download/sound1/201402/4136.wav"},
    {313, "回梦游仙\n(&U)", 'A', "/files/download/sound1/201407/4653.wav"},
    {314, "时空猎人", 'A', "/Files/DownLoad/sound1/201612/8159.wav"},
    {315, "剑魂之刃", 'A', "/Files/DownLoad/sound1/201612/8109.wav"},
    {316, "宠物旅馆", 'A', "/Files/DownLoad/sound1/201710/9343.wav"},
    {317, "英雄联盟", 'A', "/Files/DownLoad/sound1/201705/8721.wav"},
    {318, "剑灵(&J)", 'A', "/files/download/sound1/201407/4711.wav"},
    {319, "天天炫斗", 'A', "/Files/DownLoad/sound1/201612/8162.wav"},
    {320, "欢乐斗地主", 'A', "/files/download/sound1/201202/667.wav"},
    // Group 4, "节目背景"
    {401, "非主流\n主题曲", 'A', "/files/download/sound1/201405/4443.wav"},
    {402, "非主流\n搞笑(&Z)", 'A', "/Files/DownLoad/sound1/201706/8787.wav"},
    {403, "韩国\n非主流(&X)", 'A', "/files/download/sound1/201404/4282.wav"},
    {404, "非诚勿扰\n女主角出场", 'A', "/files/download/sound1/201308/3461.wav"},
    {405, "非诚勿扰\n男主角出场", 'A', "/files/download/sound1/201208/1938.wav"},
    {406, "非诚勿扰\n女主角被\n选中上台", 'A', "/files/download/sound1/201309/3476.wav"},
    {407, "非诚勿扰\n亮灯(&D)", 'A', "/files/download/sound/huang/cd9/wav/502.wav"},
    {408, "非诚勿扰\n牵手成功", 'A', "/Files/DownLoad/sound1/201604/7183.wav"},
    {409, "非诚勿扰\n小孩笑声", 'A', "/files/download/sound1/201312/3893.wav"},
    {410, "节目骤停\n(&I)", 'A', "/files/download/sound1/201310/3615.wav"},
    {411, "奔跑吧兄弟\n节目开头", 'A', "/Files/DownLoad/sound1/201706/8893.wav"},
    {412, "娱乐节目\n片头(&V)", 'A', "/files/download/sound1/201410/5047.wav"},
    {413, "节目主持人\n开场上台", 'A', "/Files/DownLoad/sound1/201501/5428.wav"},
    {414, "背景音效\n(&B)", 'A', "/files/download/sound/huang/cd6/wav/201.wav"},
    {415, "迪迦奥特曼\n出场(&M)", 'A', "/files/download/sound1/201407/4659.wav"},
    {416, "栏目\n气势宣传", 'A', "/files/download/sound1/201202/644.mp3"},
    {417, "焦点栏目\n片头(&L)", 'A', "/files/download/sound1/201304/2985.wav"},
    {418, "电影公司\n片头", 'A', "/files/download/sound1/201302/2710.wav"},
    {419, "海豚音\n(&O)", 'A', "/files/download/sound1/201206/1531.wav"},
    {420, "花仙子\n动画片", 'A', "/files/download/sound1/201410/5001.wav"},
}};

// Indexed by group number minus one, so the boxes must stay in this order. The five column and
// four row values are offsets within a box: group 3 sits at x 388, yet its first column is 6. Rows
// in the first two boxes come as close as 36 pixels, so a button height above that would make
// buttons overlap. The closing list of each box names every number of its group exactly once;
// button positions do not depend on it.
const std::array<SoundGroup, 4> groups = {{
    {"groupBox",
     "常用",
     QRect(10, 4, 371, 167),
     35,
     {7, 79, 151, 223, 295},
     {14, 51, 88, 124},
     {102, 112, 111, 101, 116, 109, 118, 106, 105, 104,
      108, 119, 113, 114, 117, 107, 120, 115, 103, 110}},
    {"groupBox_2",
     "动物叫声",
     QRect(10, 174, 371, 167),
     35,
     {5, 77, 149, 221, 293},
     {15, 52, 89, 125},
     {208, 205, 220, 203, 213, 211, 216, 202, 212, 215,
      204, 201, 218, 219, 207, 214, 209, 206, 210, 217}},
    {"groupBox_3",
     "背景音",
     QRect(388, 4, 370, 167),
     35,
     {6, 78, 150, 222, 294},
     {14, 51, 88, 125},
     {309, 310, 306, 305, 317, 313, 319, 320, 312, 308,
      302, 303, 307, 314, 315, 304, 316, 311, 301, 318}},
    {"groupBox_4",
     "节目背景",
     QRect(388, 174, 371, 231),
     50,
     {8, 80, 152, 224, 296},
     {14, 66, 118, 170},
     {416, 419, 403, 409, 401, 415, 408, 410, 405, 412,
      417, 414, 413, 407, 402, 404, 406, 411, 418, 420}},
}};

} // namespace

// The name always ends in ".mp3", even where the remote file is a WAV: sound 104 is fetched from a
// ".wav" path but gives "/mp3/104.mp3". The extension therefore says nothing about the format of
// the content.
QString SoundEntry::localPath() const
{
    return QStringLiteral("/mp3/%1.mp3").arg(number);
}

// Fills the grid row by row, five buttons to a row. Sound 414 has position 13, so column 3 and row
// 2 of its box, which gives x 224, y 118 and a size of 70 by 50. A place above 20 would run past
// the four rows.
QRect SoundEntry::buttonGeometry() const
{
    const SoundGroup &grid = groups[group() - 1];
    const int position = number % 100 - 1;
    return QRect(grid.columns[position % 5], grid.rows[position / 5], 70, grid.buttonHeight);
}

const SoundCatalogue &soundCatalogue()
{
    return catalogue;
}

const SoundEntry &soundEntry(int number)
{
    // Twenty numbers per group, in order, so the index follows from the number.
    const int group = number / 100;
    // For 318 this is 2 * 20 + 18 - 1 = 57.
    const int index = (group - 1) * 20 + number % 100 - 1;
    // The bounds are tested first so that the table is not read outside its range. Comparing the
    // number as well catches values that land on a neighbour: 121 gives index 20, which holds 201.
    // Q_ASSERT is compiled out of release builds, so callers must pass a number that is in the
    // table.
    Q_ASSERT(index >= 0 && index < int(catalogue.size()) && catalogue[index].number == number);
    return catalogue[index];
}

const std::array<SoundGroup, 4> &soundGroups()
{
    return groups;
}

// Joins the two parts as they are, with no separator and no escaping. The base is looked up on
// each call, and for a letter without a mirror it is empty, which leaves just the path.
QString downloadUrl(const SoundEntry &entry)
{
    return settings::mirrorBase(entry.mirror) + QLatin1String(entry.remotePath);
}
