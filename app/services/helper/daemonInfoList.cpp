/*
 * Reads a JSON object out of one named section of an ELF file, without running the file. The
 * reader checks the ELF header, loads the table of section names, walks the section headers until
 * a name matches and parses that section's bytes. Offsets and sizes come from the file itself, so
 * they are bounded before a buffer is sized, and reads go through one range-checked helper.
 */
#include "services/helper/daemonInfoList.h"

#include <elf.h>

#include <QFile>
#include <QJsonDocument>
#include <cstring>

namespace {

constexpr const char* kSectionName = "pondrake_info";
constexpr qint64 kMaxSection = 64 * 1024;
constexpr Elf64_Half kMaxSections = 4096;

bool readAt(QFile& file, qint64 offset, void* out, qint64 size) {
    // Size is compared with what is left after offset, because offset + size could overflow. In a
    // 100-byte file, offset 90 allows at most 10 bytes.
    return offset >= 0 && size >= 0 && offset <= file.size() && size <= file.size() - offset &&
           file.seek(offset) && file.read(static_cast<char*>(out), size) == size;
}

}  // namespace

std::optional<QJsonObject> readDaemonInfoList(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    Elf64_Ehdr header{};
    // The entry size must equal Elf64_Shdr, since headers are located below by index times that
    // size. Bounding e_shoff by the file size also keeps its cast to qint64 from going negative.
    if (!readAt(file, 0, &header, sizeof(header)) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 || header.e_shnum > kMaxSections ||
        header.e_shstrndx >= header.e_shnum || header.e_shoff > static_cast<Elf64_Off>(file.size())) {
        return std::nullopt;
    }
    auto section = [&](Elf64_Half index, Elf64_Shdr* out) {
        return readAt(file, static_cast<qint64>(header.e_shoff) + qint64{index} * qint64{sizeof(Elf64_Shdr)},
                      out, sizeof(Elf64_Shdr));
    };
    Elf64_Shdr names{};
    if (!section(header.e_shstrndx, &names) || names.sh_type != SHT_STRTAB ||
        names.sh_size > kMaxSection * 16 || names.sh_offset > static_cast<Elf64_Off>(file.size())) {
        return std::nullopt;
    }
    QByteArray nameTable(static_cast<qsizetype>(names.sh_size), '\0');
    if (!readAt(file, static_cast<qint64>(names.sh_offset), nameTable.data(), nameTable.size())) {
        return std::nullopt;
    }
    const QByteArray wanted(kSectionName);
    for (Elf64_Half i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr entry{};
        if (!section(i, &entry)) {
            return std::nullopt;
        }
        if (entry.sh_name >= static_cast<Elf64_Word>(nameTable.size())) {
            continue;
        }
        const char* name = nameTable.constData() + entry.sh_name;
        const size_t room = static_cast<size_t>(nameTable.size()) - entry.sh_name;
        // strnlen keeps the scan inside the table when the last name has no terminator.
        if (strnlen(name, room) != static_cast<size_t>(wanted.size()) || wanted != name) {
            continue;
        }
        // The first section with the wanted name decides: if its body is unusable the search ends,
        // and a later one of the same name is not tried.
        if (entry.sh_type == SHT_NOBITS || entry.sh_size == 0 ||
            entry.sh_size > static_cast<Elf64_Xword>(kMaxSection) ||
            entry.sh_offset > static_cast<Elf64_Off>(file.size())) {
            return std::nullopt;
        }
        QByteArray body(static_cast<qsizetype>(entry.sh_size), '\0');
        if (!readAt(file, static_cast<qint64>(entry.sh_offset), body.data(), body.size())) {
            return std::nullopt;
        }
        // The JSON text ends at the first zero byte, so zero padding in the section does not upset
        // the parser.
        const qsizetype end = body.indexOf('\0');
        if (end >= 0) {
            body.truncate(end);
        }
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            return std::nullopt;
        }
        return doc.object();
    }
    return std::nullopt;
}
