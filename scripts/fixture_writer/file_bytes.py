"""The manifest's account of the files, read back from their own bytes rather
than from what h5py reports: where each superblock starts, and of every
object header its version, blocks, chunk index, filters and link storage."""

import os
import struct

import h5py

SIGNATURE = b"\x89HDF\r\n\x1a\n"
UNDEF = 0xFFFFFFFFFFFFFFFF


def superblock_position(data):
    """Where the superblock starts: at 0, 512, 1024, 2048, ... (after a user block)."""
    position = 0
    while position + len(SIGNATURE) <= len(data):
        if data[position:position + len(SIGNATURE)] == SIGNATURE:
            return position
        position = 2 * position if position else 512
    raise RuntimeError("no HDF5 signature")

class HeaderReader:
    """Decodes object headers (versions 1 and 2, with continuation blocks) from
    a file's bytes, enough to tell the layout and the group storage."""

    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        # Addresses count from the superblock.
        self.user_block = superblock_position(data)
        self.data = data[self.user_block:]

    def messages(self, address):
        data = self.data
        blocks = []
        found = []
        if data[address:address + 4] == b"OHDR":
            version = data[address + 4]
            flags = data[address + 5]
            pos = address + 6 + (16 if flags & 0x20 else 0) + (4 if flags & 0x10 else 0)
            width = 1 << (flags & 3)
            size = int.from_bytes(data[pos:pos + width], "little")
            pending = [(pos + width, size)]
            first = True
            while pending:
                start, length = pending.pop(0)
                if not first:
                    start, length = start + 4, length - 8  # "OCHK" signature, checksum
                blocks.append(start)
                first = False
                end = start + length
                pos = start
                header = 4 + (2 if flags & 0x04 else 0)
                while pos + header <= end:
                    kind = data[pos]
                    size = struct.unpack_from("<H", data, pos + 1)[0]
                    body = pos + header
                    found.append((kind, body, size))
                    if kind == 0x10:
                        offset, length_ = struct.unpack_from("<QQ", data, body)
                        pending.append((offset, length_))
                    pos = body + size
        else:
            version = data[address]
            count, _, size = struct.unpack_from("<HII", data, address + 2)
            pending = [(address + 16, size)]
            while pending and len(found) < count:
                start, length = pending.pop(0)
                blocks.append(start)
                pos, end = start, start + length
                while pos + 8 <= end and len(found) < count:
                    kind, size = struct.unpack_from("<HH", data, pos)
                    body = pos + 8
                    found.append((kind, body, size))
                    if kind == 0x10:
                        pending.append(struct.unpack_from("<QQ", data, body))
                    pos = body + size
        return version, len(blocks), found

    def chunk_index(self, address):
        for kind, body, _ in self.messages(address)[2]:
            if kind == 8:
                version, layout_class = self.data[body], self.data[body + 1]
                if layout_class != 2:
                    return None
                if version == 3:
                    return "btree1"
                nd, width = self.data[body + 3], self.data[body + 4]
                index = self.data[body + 5 + nd * width]
                return {1: "single", 2: "implicit", 3: "fixed", 4: "extensible", 5: "btree2"}[index]
        raise RuntimeError("no layout message at %d" % address)

    def filters(self, address):
        """The filter pipeline as "id:value,value;id:..." in the order applied ("none" without)."""
        for kind, body, _ in self.messages(address)[2]:
            if kind != 0x0B:
                continue
            version, count = self.data[body], self.data[body + 1]
            pos = body + (8 if version == 1 else 2)
            entries = []
            for _ in range(count):
                ident = struct.unpack_from("<H", self.data, pos)[0]
                named = version == 1 or ident >= 256
                name_length = struct.unpack_from("<H", self.data, pos + 2)[0] if named else 0
                pos += 4 if named else 2
                values_count = struct.unpack_from("<H", self.data, pos + 2)[0]
                pos += 4
                pos += (name_length + 7) // 8 * 8 if version == 1 else name_length
                values = struct.unpack_from("<%dI" % values_count, self.data, pos)
                pos += 4 * values_count + (4 if version == 1 and values_count % 2 else 0)
                entries.append("%d:%s" % (ident, ",".join(str(v) for v in values)))
            return ";".join(entries)
        return "none"

    def chunk_shape(self, address):
        """The chunk dimensions of a chunked layout, slowest first, as "1x10x12"
        (without the element size the message stores after them)."""
        for kind, body, _ in self.messages(address)[2]:
            if kind == 8:
                data = self.data
                if data[body] == 3:
                    nd, width, start = data[body + 2], 4, body + 3 + 8
                else:
                    nd, width, start = data[body + 3], data[body + 4], body + 5
                dims = [int.from_bytes(data[start + k * width:start + (k + 1) * width], "little") for k in range(nd)]
                return "x".join(str(d) for d in dims[:-1])
        raise RuntimeError("no layout message at %d" % address)

    def link_storage(self, address):
        for kind, body, _ in self.messages(address)[2]:
            if kind == 0x11:
                return "symbol_table"
            if kind == 0x02:
                flags = self.data[body + 1]
                heap = struct.unpack_from("<Q", self.data, body + 2 + (8 if flags & 1 else 0))[0]
                return "compact" if heap == UNDEF else "dense"
        return "compact"

    def creation_order(self, address):
        for kind, body, _ in self.messages(address)[2]:
            if kind == 0x02 and self.data[body + 1] & 1:
                return "tracked"
        return "untracked"


def describe(out, written):
    """The manifest lines that tell where every object is and how it is stored."""
    lines = []
    seen = set()
    readers = {}

    def relative(filename):
        return os.path.relpath(os.path.realpath(filename), os.path.realpath(out))

    def reader(name):
        if name not in readers:
            readers[name] = HeaderReader(os.path.join(out, name))
        return readers[name]

    def visit(obj, path, start, hard, stack):
        where = relative(obj.file.filename)
        address = h5py.h5o.get_info(obj.id).addr
        if (where, path) not in seen:
            seen.add((where, path))
            lines.append("address %s %s %d" % (where, path, address))
        if hard:
            version, blocks, _ = reader(where).messages(address)
            lines.append("header %s %s %d %d" % (where, path, version, blocks))
            if isinstance(obj, h5py.Dataset) and obj.chunks is not None:
                lines.append("chunk_index %s %s %s" % (where, path, reader(where).chunk_index(address)))
                lines.append("filters %s %s %s" % (where, path, reader(where).filters(address)))
                lines.append("chunk_shape %s %s %s" % (where, path, reader(where).chunk_shape(address)))
            if isinstance(obj, h5py.Group):
                lines.append("links %s %s %s" % (where, path, reader(where).link_storage(address)))
                lines.append("creation_order %s %s %s" % (where, path, reader(where).creation_order(address)))
        if not isinstance(obj, h5py.Group) or (where, address) in stack:
            return
        for name in sorted(obj):
            link = obj.get(name, getlink=True)
            child = obj.get(name)
            if child is None:
                continue
            visit(child, path.rstrip("/") + "/" + name, start, hard and isinstance(link, h5py.HardLink),
                  stack | {(where, address)})

    for name in written:
        with h5py.File(os.path.join(out, name), "r") as f:
            visit(f, "/", name, True, frozenset())
        lines.append("superblock %s %d" % (name, reader(name).data[8]))
        lines.append("user_block %s %d" % (name, reader(name).user_block))
    return lines
