#include "oscmessage.h"

#include "boardactions.h"

#include <osc/OscException.h>
#include <osc/OscReceivedElements.h>

#include <cstring>
#include <string_view>

namespace {

const char kPrefix[] = "/tambrel/";
constexpr std::size_t kMaxPacket = 65536;

const BoardAction *actionOf(const osc::ReceivedMessage &message)
{
    const char *address = message.AddressPattern();
    if (std::strncmp(address, kPrefix, sizeof kPrefix - 1) != 0)
        return nullptr;
    const QString name = QString::fromLatin1(address + sizeof kPrefix - 1);
    // A message without a type tag string has no tags to point at.
    const osc::uint32 count = message.ArgumentCount();
    if (name == QLatin1String("play")) {
        if (count != 1 || message.TypeTags()[0] != osc::INT32_TYPE_TAG)
            return nullptr;
        const osc::int32 number = message.ArgumentsBegin()->AsInt32();
        return number > 0 ? soundAction(quint32(number)) : nullptr;
    }
    if (count != 0 || name.startsWith(QLatin1String("play-")))
        return nullptr;
    return boardAction(name);
}

// oscpack 1.1.0 reads outside the packet when a blob's size is negative, so
// only packets whose type tags are among those read here reach it: none, or
// one int32. A message of senders older than type tags has none at all.
bool hasOnlyKnownTypeTags(const char *packet, std::size_t size)
{
    const void *addressEnd = std::memchr(packet, '\0', size);
    if (!addressEnd)
        return false;
    const std::size_t addressLength = std::size_t(static_cast<const char *>(addressEnd) - packet);
    const std::size_t tags = (addressLength / 4 + 1) * 4;
    if (tags >= size)
        return true;
    const char *tagsEnd = static_cast<const char *>(std::memchr(packet + tags, '\0', size - tags));
    if (!tagsEnd)
        return false;
    const std::string_view typeTags(packet + tags, std::size_t(tagsEnd - (packet + tags)));
    return typeTags == "," || typeTags == ",i";
}

} // namespace

const BoardAction *oscAction(const char *packet, std::size_t size)
{
    // A bundle starts with '#'; no datagram is longer than kMaxPacket.
    if (size == 0 || size > kMaxPacket || packet[0] != '/' || !hasOnlyKnownTypeTags(packet, size))
        return nullptr;
    try {
        const osc::ReceivedMessage message(osc::ReceivedPacket(packet, size));
        return actionOf(message);
    } catch (const osc::Exception &) {
        return nullptr;
    }
}
