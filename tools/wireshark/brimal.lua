-- Wireshark dissector for the Brimal Ethernet I/O module (TCP, port 9761).
--
--   tshark -X lua_script:/usr/share/brimal-terminal/wireshark/brimal.lua -r capture.pcap
--   ln -s /usr/share/brimal-terminal/wireshark/brimal.lua ~/.local/lib/wireshark/plugins/
--
-- Requests (client to module) and packets (module to client) are cut the way
-- brimal-cli's PacketReader reads them, one tree each however TCP split or
-- joined them: each request by its command code (30: 4 bytes, 31: 2, the rest
-- 1); each packet by its reply code (01, 0F, 30: 1 byte; 04: 3; 03, 32: 5; an
-- unknown code takes the rest of what has arrived). A 31 from the module is the
-- 5-byte answer while a `31 N` request for that input waits and its fourth
-- byte (processing) reads 0 or 1, else the 3-byte input-change report. The
-- requests are counted when they are seen on the wire, so a report that
-- crosses a `31 N` request may be cut differently from brimal-cli, which
-- counts the request when it sends it.
--
-- Fields: brimal.command, brimal.code, brimal.input, brimal.state (as the log
-- shows it, 255 minus the byte), brimal.state_raw, brimal.processing,
-- brimal.duration, brimal.duration_ms, brimal.type, brimal.name,
-- brimal.version, brimal.serial, brimal.report, brimal.hex, brimal.text.

local brimal = Proto("brimal", "Brimal I/O module")

local DEFAULT_PORT = 9761

local command_names = {
    [0x01] = "link check",
    [0x02] = "reboot",
    [0x03] = "module type",
    [0x04] = "serial number",
    [0x30] = "set options input",
    [0x31] = "get options input",
    [0x32] = "get status inputs",
}
local reply_names = {
    [0x01] = "link check reply",
    [0x03] = "module type",
    [0x04] = "serial number",
    [0x0F] = "unknown command",
    [0x30] = "input options set",
    [0x31] = "input change / input options",
    [0x32] = "input states",
}
local type_names = {
    [1] = "Считыватель Hamet",
    [2] = "Brimal-2",
    [3] = "Brimal-1",
    [4] = "Brimal-3",
}

local f = brimal.fields
f.command = ProtoField.uint8("brimal.command", "Command", base.HEX, command_names)
f.code = ProtoField.uint8("brimal.code", "Reply code", base.HEX, reply_names)
f.input = ProtoField.uint8("brimal.input", "Input", base.DEC)
f.state = ProtoField.uint8("brimal.state", "State", base.DEC)
f.state_raw = ProtoField.uint8("brimal.state_raw", "State byte", base.HEX)
f.processing = ProtoField.uint8("brimal.processing", "Processing", base.DEC,
                                {[0] = "off", [1] = "on"})
f.duration = ProtoField.uint8("brimal.duration", "Bounce time (x 20 ms)", base.DEC)
f.duration_ms = ProtoField.uint32("brimal.duration_ms", "Bounce time (ms)", base.DEC)
f.type = ProtoField.uint8("brimal.type", "Module type", base.DEC, type_names)
f.name = ProtoField.string("brimal.name", "Module name")
f.version = ProtoField.string("brimal.version", "Version")
f.serial = ProtoField.uint16("brimal.serial", "Serial number", base.DEC)
f.report = ProtoField.bool("brimal.report", "Unasked input change")
f.hex = ProtoField.string("brimal.hex", "Bytes")
f.text = ProtoField.string("brimal.text", "Description")

local e_unknown = ProtoExpert.new("brimal.unknown", "Unknown code",
                                  expert.group.UNDECODED, expert.severity.WARN)
local e_short = ProtoExpert.new("brimal.short", "Packet cut short",
                                expert.group.MALFORMED, expert.severity.WARN)
local e_rejected = ProtoExpert.new("brimal.rejected",
                                   "The module did not know the command (0F)",
                                   expert.group.RESPONSE_CODE, expert.severity.NOTE)
brimal.experts = {e_unknown, e_short, e_rejected}

brimal.prefs.port = Pref.uint("TCP port", DEFAULT_PORT, "The module's TCP port")
brimal.prefs.heuristic = Pref.bool("Try other ports", false,
    "Guess the protocol on other TCP ports too (weak: any byte may start a packet)")

local tcp_stream = Field.new("tcp.stream")
local tcp_seq = Field.new("tcp.seq")

-- The byte stream of each direction is cut here, not by TCP's reassembly:
-- whether a 31 from the module is 3 or 5 bytes long can hang on the byte
-- after it, which may come in a later segment, and TCP's reassembly cannot
-- take back a byte it was asked for. Per TCP stream: the `31 N` requests
-- not yet answered, by input; the bytes of each direction not yet cut; the
-- next sequence number expected (a retransmission adds nothing). Per frame:
-- the packets it completed, decided on the first pass and kept, so that a
-- later dissection of the frame shows the same.
local streams = {}
local frames = {}

function brimal.init()
    streams = {}
    frames = {}
end

local function hex_of(tvb, offset, length)
    local out = {}
    for i = 0, length - 1 do
        out[#out + 1] = string.format("%02X", tvb(offset + i, 1):uint())
    end
    return table.concat(out, " ")
end

local function request_length(code)
    if code == 0x30 then return 4 end
    if code == 0x31 then return 2 end
    return 1
end

-- The length of the module's packet at position `at` of the string `buf`,
-- given the awaited `31 N` requests; nil while it cannot be told yet.
local function packet_length(buf, at, awaited)
    local left = #buf - at + 1
    local code = buf:byte(at)
    if code == 0x01 or code == 0x0F or code == 0x30 then return 1 end
    if code == 0x04 then return 3 end
    if code == 0x03 or code == 0x32 then return 5 end
    if code == 0x31 then
        if left < 2 then return nil end
        local input = buf:byte(at + 1)
        if (awaited[input] or 0) == 0 then return 3 end
        -- The answer's fourth byte is its processing flag, 0 or 1; a report
        -- on the same input that comes first is followed by another code.
        if left < 4 then return nil end
        if buf:byte(at + 3) <= 1 then return 5 end
        return 3
    end
    return left
end

local function input_change_text(input, state)
    return "Изменилось состояние входа " .. input .. ": " .. state
end

local function add_state(tree, tvb, at)
    local raw = tvb(at, 1):uint()
    tree:add(f.state, tvb(at, 1), 255 - raw)
    tree:add(f.state_raw, tvb(at, 1))
    return 255 - raw
end

local function add_duration(tree, tvb, at)
    local d = tvb(at, 1):uint()
    tree:add(f.duration, tvb(at, 1))
    tree:add(f.duration_ms, tvb(at, 1), d * 20)
end

-- One packet from the module; returns the log's text.
local function dissect_packet(tvb, tree, offset, length)
    local code = tvb(offset, 1):uint()
    tree:add(f.code, tvb(offset, 1))
    local text = ""
    if code == 0x01 then
        text = "Получен ответ на проверку связи"
    elseif code == 0x03 then
        if length < 5 then
            text = "Тип модуля"
            tree:add_proto_expert_info(e_short)
        else
            local t = tvb(offset + 1, 1):uint()
            local version = tvb(offset + 2, 2):uint() .. "." .. tvb(offset + 4, 1):uint()
            tree:add(f.type, tvb(offset + 1, 1))
            tree:add(f.name, tvb(offset + 1, 1), type_names[t] or "")
            tree:add(f.version, tvb(offset + 2, 3), version)
            if type_names[t] then
                text = "Тип модуля (ver." .. version .. "): " .. type_names[t]
            end
        end
    elseif code == 0x04 then
        if length < 3 then
            text = "Серийный номер изделия"
            tree:add_proto_expert_info(e_short)
        else
            local serial = tvb(offset + 1, 2):uint()
            tree:add(f.serial, tvb(offset + 1, 2))
            text = "Серийный номер изделия: " .. serial
        end
    elseif code == 0x0F then
        text = "Получена неизвестная команда"
        tree:add_proto_expert_info(e_rejected)
    elseif code == 0x30 then
        text = "Настройки входа установлены"
    elseif code == 0x31 then
        if length < 3 then
            tree:add_proto_expert_info(e_short)
            text = input_change_text(length > 1 and tvb(offset + 1, 1):uint() or 0, 255)
        else
            local input = tvb(offset + 1, 1):uint()
            tree:add(f.input, tvb(offset + 1, 1))
            local state = add_state(tree, tvb, offset + 2)
            tree:add(f.report, tvb(offset, length), length < 5)
            if length >= 5 then
                tree:add(f.processing, tvb(offset + 3, 1))
                add_duration(tree, tvb, offset + 4)
            end
            text = input_change_text(input, state)
        end
    elseif code == 0x32 then
        if length < 5 then
            tree:add_proto_expert_info(e_short)
        else
            local parts = {}
            for i = 0, 3 do
                parts[#parts + 1] = " " .. i .. "(" .. add_state(tree, tvb, offset + 1 + i) .. ")"
            end
            text = "Состояние входов" .. table.concat(parts)
        end
    else
        tree:add_proto_expert_info(e_unknown)
    end
    return text
end

-- One request to the module; returns a short description.
local function dissect_request(tvb, tree, offset, length)
    local code = tvb(offset, 1):uint()
    tree:add(f.command, tvb(offset, 1))
    local name = command_names[code]
    if not name then
        tree:add_proto_expert_info(e_unknown)
        return "unknown command"
    end
    if code == 0x30 then
        tree:add(f.input, tvb(offset + 1, 1))
        tree:add(f.processing, tvb(offset + 2, 1))
        add_duration(tree, tvb, offset + 3)
        return name .. " " .. tvb(offset + 1, 1):uint()
    elseif code == 0x31 then
        local input = tvb(offset + 1, 1):uint()
        tree:add(f.input, tvb(offset + 1, 1))
        return name .. " " .. input
    end
    return name
end

-- First pass: adds the frame's new bytes to its direction's stream and cuts
-- what is complete. Returns the frame's record: the packets it completed
-- (their bytes, and where they start in this frame, when they do) and how
-- many bytes wait for a later segment.
local function cut(tvb, pinfo, from_module)
    local field = tcp_stream()
    local id = field and field.value or -1
    local st = streams[id]
    if not st then
        st = {awaited = {}, pending = {[true] = "", [false] = ""}, next = {}}
        streams[id] = st
    end
    local data = tvb:raw()
    local seq_field = tcp_seq()
    local seq = seq_field and seq_field.value
    if seq then
        local expected = st.next[from_module]
        if expected and seq < expected then
            data = data:sub(expected - seq + 1) -- already seen
        end
        if not expected or seq + tvb:len() > expected then
            st.next[from_module] = seq + tvb:len()
        end
    end
    local fresh = #data
    local buf = st.pending[from_module] .. data
    local first_new = #buf - fresh + 1 -- where this frame's bytes start in buf
    local record = {from_module = from_module, pdus = {}}
    local at = 1
    while at <= #buf do
        local length
        if from_module then
            length = packet_length(buf, at, st.awaited)
        else
            length = request_length(buf:byte(at))
        end
        if length == nil or at + length - 1 > #buf then break end
        local bytes = buf:sub(at, at + length - 1)
        local code, input = bytes:byte(1), bytes:byte(2)
        if from_module then
            if code == 0x31 and length >= 5 and (st.awaited[input] or 0) > 0 then
                st.awaited[input] = st.awaited[input] - 1
            end
        elseif code == 0x31 then
            st.awaited[input] = (st.awaited[input] or 0) + 1
        end
        -- Where it starts in this frame's payload, when it starts in it.
        local start = nil
        if at >= first_new then start = tvb:len() - fresh + (at - first_new) end
        record.pdus[#record.pdus + 1] = {bytes = bytes, start = start}
        at = at + length
    end
    st.pending[from_module] = buf:sub(at)
    record.waiting = #buf - at + 1
    return record
end

local function dissect(tvb, pinfo, tree)
    local total = tvb:len()
    if total == 0 then return 0 end
    pinfo.cols.protocol = "BRIMAL"
    -- The module is the server: on another port (heuristic), the lower one.
    local port = brimal.prefs.port
    local from_module = pinfo.src_port == port or
        (pinfo.dst_port ~= port and pinfo.src_port < pinfo.dst_port)

    local record = frames[pinfo.number]
    if not record then
        record = cut(tvb, pinfo, from_module)
        frames[pinfo.number] = record
    end

    local infos = {}
    for _, pdu in ipairs(record.pdus) do
        local length = #pdu.bytes
        local ptvb, offset
        if pdu.start then
            ptvb, offset = tvb, pdu.start
        else
            -- Begun in an earlier segment: shown whole, as a data source of its own.
            offset = 0
            local ba = ByteArray.new()
            ba:set_size(length)
            for i = 1, length do ba:set_index(i - 1, pdu.bytes:byte(i)) end
            ptvb = ba:tvb("Brimal packet")
        end
        local hex = hex_of(ptvb, offset, length)
        local item = tree:add(brimal, ptvb(offset, length))
        item:add(f.hex, ptvb(offset, length), hex)
        local text
        if record.from_module then
            text = dissect_packet(ptvb, item, offset, length)
            item:append_text(", Packet: " .. hex)
            infos[#infos + 1] = "REC: " .. hex .. (text ~= "" and (" " .. text) or "")
        else
            text = dissect_request(ptvb, item, offset, length)
            item:append_text(", Request: " .. hex)
            infos[#infos + 1] = "SEND: " .. hex .. " (" .. text .. ")"
        end
        item:add(f.text, ptvb(offset, length), text)
    end
    if record.waiting > 0 then
        local n = math.min(record.waiting, total)
        tree:add(brimal, tvb(total - n, n)):append_text(
            ", " .. record.waiting .. " byte(s) of a packet continued in a later segment")
        infos[#infos + 1] = "(" .. record.waiting .. " byte(s) to follow)"
    end
    if #infos > 0 then
        pinfo.cols.info = table.concat(infos, " | ")
    end
    return total
end

function brimal.dissector(tvb, pinfo, tree)
    return dissect(tvb, pinfo, tree)
end

local registered_port = DEFAULT_PORT
DissectorTable.get("tcp.port"):add(registered_port, brimal)

function brimal.prefs_changed()
    if brimal.prefs.port ~= registered_port then
        local table_ = DissectorTable.get("tcp.port")
        table_:remove(registered_port, brimal)
        registered_port = brimal.prefs.port
        table_:add(registered_port, brimal)
    end
end

-- Off by default: a one-byte code says little, so only a first segment that
-- is a whole request or a whole packet of a known code is taken.
local function heuristic(tvb, pinfo, tree)
    if not brimal.prefs.heuristic or tvb:len() == 0 or tvb:len() > 5 then return false end
    local code = tvb(0, 1):uint()
    local lengths = {[0x01] = 1, [0x02] = 1, [0x03] = 5, [0x04] = 3, [0x0F] = 1,
                     [0x30] = 4, [0x31] = 2, [0x32] = 5}
    local want = lengths[code]
    if not want then return false end
    if tvb:len() ~= want and not (code == 0x31 and (tvb:len() == 3 or tvb:len() == 5))
        and not (code == 0x30 and tvb:len() == 1) and not (code == 0x32 and tvb:len() == 1)
        and not (code == 0x03 and tvb:len() == 1) then
        return false
    end
    dissect(tvb, pinfo, tree)
    return true
end
brimal:register_heuristic("tcp", heuristic)
