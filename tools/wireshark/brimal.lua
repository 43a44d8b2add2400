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
-- 5-byte answer while a `31 N` request for that input (0 to 3) waits and its
-- fourth byte (processing) reads 0 or 1, else the 3-byte input-change report.
-- The requests are counted when they are seen on the wire, so a report that
-- crosses a `31 N` request may be cut differently from brimal-cli, which
-- counts the request when it sends it.
--
-- Replies are paired with requests as the programs pair them: the module
-- answers in turn, so a packet answers the oldest request still waiting when
-- it is that request's reply (01, 03, 04, 30, 32 under the same code; `31 N`
-- the 5-byte 31 for input N) or 0F, which refuses whatever was asked (and
-- answers a code the module does not know); any other packet answers nothing.
-- A reboot (02) is answered by a close. tests/data/reply_pairing.txt holds the
-- cases, which the C++ rule passes too. A reply names its request's frame and
-- the time since it; a request its reply's frame. Whether a request went
-- unanswered is known once the whole capture has been read: Wireshark's
-- second look at a frame, or tshark -2.
--
-- Floods: each frame keeps a few numbers, not a table per packet, and at most
-- "Packets listed per frame" of its packets are shown ("… and N more").
--
-- Fields: brimal.command, brimal.code, brimal.input, brimal.state (as the log
-- shows it, 255 minus the byte), brimal.state_raw, brimal.processing,
-- brimal.duration, brimal.duration_ms, brimal.type, brimal.name,
-- brimal.version, brimal.serial, brimal.report, brimal.hex, brimal.text,
-- brimal.request_in, brimal.response_in, brimal.time (seconds since the
-- request), brimal.more (packets not listed).

local brimal = Proto("brimal", "Brimal I/O module")

local DEFAULT_PORT = 9761
local DEFAULT_LISTED = 16

-- The log's texts in English, keyed by the log's own (Russian) texts: made
-- from translations/brimal_en.ts by tools/wireshark/texts_from_ts.py, which
-- the tests run to check that the two agree.
-- BEGIN english
local english = {
    ["Получен ответ на проверку связи"] = "Link check answered",
    ["Тип модуля"] = "Module type",
    ["Тип модуля (ver.%1): %2"] = "Module type (ver.%1): %2",
    ["Серийный номер изделия"] = "Serial number",
    ["Серийный номер изделия: %1"] = "Serial number: %1",
    ["Получена неизвестная команда"] = "Unknown command received",
    ["Настройки входа установлены"] = "Input options set",
    ["Изменилось состояние входа %1: %2"] = "Input %1 changed state: %2",
    ["Состояние входов 0(%1) 1(%2) 2(%3) 3(%4)"] = "Input states 0(%1) 1(%2) 2(%3) 3(%4)",
    ["Считыватель Hamet"] = "Hamet reader",
    ["REC: %1"] = "REC: %1",
    ["SEND [%1]: %2"] = "SEND [%1]: %2",
}
-- END english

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
-- The seed's names (the `name` field); the texts translate them.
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
f.request_in = ProtoField.framenum("brimal.request_in", "Request in frame", base.NONE,
                                   frametype.REQUEST)
f.response_in = ProtoField.framenum("brimal.response_in", "Response in frame", base.NONE,
                                    frametype.RESPONSE)
f.time = ProtoField.relative_time("brimal.time", "Response time")
f.more = ProtoField.uint32("brimal.more", "Packets not listed", base.DEC)

local e_unknown = ProtoExpert.new("brimal.unknown", "Unknown code",
                                  expert.group.UNDECODED, expert.severity.WARN)
local e_short = ProtoExpert.new("brimal.short", "Packet cut short",
                                expert.group.MALFORMED, expert.severity.WARN)
local e_rejected = ProtoExpert.new("brimal.rejected",
                                   "The module did not know the command (0F)",
                                   expert.group.RESPONSE_CODE, expert.severity.NOTE)
local e_unanswered = ProtoExpert.new("brimal.unanswered", "No answer in the capture",
                                     expert.group.SEQUENCE, expert.severity.WARN)
brimal.experts = {e_unknown, e_short, e_rejected, e_unanswered}

brimal.prefs.port = Pref.uint("TCP port", DEFAULT_PORT, "The module's TCP port")
brimal.prefs.heuristic = Pref.bool("Try other ports", false,
    "Guess the protocol on other TCP ports too (weak: any byte may start a packet)")
brimal.prefs.language = Pref.enum("Language", 0, "The language of the packets' texts",
    {{1, "Русский", 0}, {2, "English", 1}}, false)
brimal.prefs.listed = Pref.uint("Packets listed per frame", DEFAULT_LISTED,
    "At most this many of a frame's packets get a tree and a place in the Info column")

-- Only there when tshark builds a tree on its first pass (with a filter, or
-- -V without -2); without it a retransmitted segment is taken as new bytes.
local tcp_seq = Field.new("tcp.seq")

-- A text of the log in the language chosen, %1… filled in.
local function tr(source, ...)
    local text = source
    if brimal.prefs.language == 1 then text = english[source] or source end
    if select("#", ...) == 0 then return text end
    local args = {...}
    return (text:gsub("%%(%d)", function(n) return tostring(args[tonumber(n)]) end))
end

-- Lengths by code. A request: its frame length (an unknown code is a frame
-- of its own). A packet: its length in the stream; 0x31 is decided apart; a
-- code not here takes the rest of what has arrived.
local REQUEST_LENGTH = {}
for code = 0, 255 do REQUEST_LENGTH[code] = 1 end
REQUEST_LENGTH[0x30] = 4
REQUEST_LENGTH[0x31] = 2
local PACKET_LENGTH = {[0x01] = 1, [0x0F] = 1, [0x30] = 1, [0x04] = 3, [0x03] = 5, [0x32] = 5}
-- What a request waits for: its own code, a 0F for a code the module does
-- not know, nothing for a reboot (or a 0F sent as a command, which the
-- module refuses with 0F like any unknown code).
local KNOWN_COMMAND = {[0x01] = true, [0x02] = true, [0x03] = true, [0x04] = true,
                       [0x30] = true, [0x31] = true, [0x32] = true}
local NO_ANSWER = 0x02

-- The byte stream of each direction is cut here, not by TCP's reassembly:
-- whether a 31 from the module is 3 or 5 bytes long can hang on the byte
-- after it, which may come in a later segment, and TCP's reassembly cannot
-- take back a byte it was asked for.
--
-- Per TCP connection: the bytes of each direction not yet cut (at most four:
-- every packet the module sends but an unknown code is at most 5 bytes, and
-- an unknown code takes the rest); the next sequence number expected (a
-- retransmission adds nothing); the `31 N` requests not yet answered, by
-- input; and the requests waiting for their answers, oldest first, as runs
-- (frame, first packet, count, code, input, time) so that a flood of
-- requests costs a few numbers per frame.
--
-- Per frame, decided on the first pass and kept so that a later dissection
-- shows the same, in flat tables of numbers and short strings keyed by the
-- frame's number: where its packets start (the bytes it repeats and the
-- bytes carried in from earlier segments), how many it completed and how
-- many bytes it leaves for later, and the `31 N` counts when it began (only
-- where one is not zero). Its packets are cut again from these when shown.
-- Pairs are kept only for the packets that are listed.
local streams
local frame_meta, frame_carry, frame_awaited, frame_count
local pair_frame, pair_time -- by frame * 1024 + packet: the partner's frame, the response time

local MAX_LISTED = 1000 -- below the 1024 of the pair keys
-- Runs of requests kept waiting for answers in one connection, at most.
local MAX_WAITING = 65536

local function reset()
    streams = {}
    frame_meta, frame_carry, frame_awaited, frame_count = {}, {}, {}, {}
    pair_frame, pair_time = {}, {}
end
reset()
function brimal.init() reset() end

local function listed_limit()
    local n = brimal.prefs.listed
    if n > MAX_LISTED then return MAX_LISTED end
    return n
end

-- The length of the module's packet at position `at` of `buf` (1-based),
-- given the awaited `31 N` counts; nil while it cannot be told yet.
local function packet_length(buf, at, last, awaited)
    local code = buf:byte(at)
    local length = PACKET_LENGTH[code]
    if length then return length end
    if code ~= 0x31 then return last - at + 1 end
    if last - at < 1 then return nil end
    local input = buf:byte(at + 1)
    if input > 3 or awaited[input] == 0 then return 3 end
    -- The answer's fourth byte is its processing flag, 0 or 1; a report on
    -- the same input that comes first is followed by another code.
    if last - at < 3 then return nil end
    if buf:byte(at + 3) <= 1 then return 5 end
    return 3
end

local function new_stream()
    return {
        carry = {[true] = "", [false] = ""},
        next = {},
        awaited = {[0] = 0, 0, 0, 0},
        -- The waiting requests' runs, from head to tail.
        head = 1, tail = 0,
        q_frame = {}, q_first = {}, q_count = {}, q_code = {}, q_input = {}, q_time = {},
    }
end

-- Queues `count` requests with the same code that wait for an answer, the
-- first being packet `index` of frame `number`.
local function queue_requests(st, number, index, code, input, time, count)
    local t = st.tail
    if t - st.head >= MAX_WAITING then
        -- Requests nobody answers, without end: the oldest are given up.
        local h = st.head
        st.q_frame[h], st.q_first[h], st.q_count[h] = nil, nil, nil
        st.q_code[h], st.q_input[h], st.q_time[h] = nil, nil, nil
        st.head = h + 1
    end
    if t >= st.head and st.q_frame[t] == number and st.q_code[t] == code and
        st.q_input[t] == input and st.q_first[t] + st.q_count[t] == index then
        st.q_count[t] = st.q_count[t] + count
        return
    end
    t = t + 1
    st.tail = t
    st.q_frame[t], st.q_first[t], st.q_count[t] = number, index, count
    st.q_code[t], st.q_input[t], st.q_time[t] = code, input, time
end

-- Whether a packet (code, length, input) answers the oldest waiting request.
local function answers_head(st, code, length, input)
    local h = st.head
    if h > st.tail then return false end
    if code == 0x0F then return true end
    local asked = st.q_code[h]
    if asked == 0x31 then
        return code == 0x31 and length >= 5 and input == st.q_input[h]
    end
    return code == asked and KNOWN_COMMAND[asked] == true and code ~= 0x31
end

-- Pairs up to `count` packets of frame `number`, from packet `index` on,
-- with the oldest waiting requests of one run (each of the packets answers
-- one of them); keeps the pairs of the packets that are listed. Returns how
-- many were paired: fewer when the run ran out.
local function pair(st, number, index, count, time, listed)
    local h = st.head
    local asked, first, left = st.q_frame[h], st.q_first[h], st.q_count[h]
    local n = math.min(count, left)
    -- Only the pairs of listed packets are kept, on either side.
    local shown = math.max(listed - first, listed - index)
    for t = 0, math.min(n, shown) - 1 do
        if first + t < listed then pair_frame[asked * 1024 + first + t] = number end
        if index + t < listed then
            pair_frame[number * 1024 + index + t] = asked
            pair_time[number * 1024 + index + t] = time - st.q_time[h]
        end
    end
    if n == left then
        st.q_frame[h], st.q_first[h], st.q_count[h] = nil, nil, nil
        st.q_code[h], st.q_input[h], st.q_time[h] = nil, nil, nil
        st.head = h + 1
    else
        st.q_count[h] = left - n
        st.q_first[h] = first + n
    end
    return n
end

-- Patterns for runs: a byte other than `code`, and a byte other than the
-- one-byte packets.
local function class_of(codes)
    local out = {}
    for _, c in ipairs(codes) do
        local ch = string.char(c)
        out[#out + 1] = ch:find("%w") and ch or "%" .. ch
    end
    return table.concat(out)
end
local NOT_CODE = {}
for code = 0, 255 do NOT_CODE[code] = "[^" .. class_of({code}) .. "]" end
local NOT_ONE_BYTE = "[^" .. class_of({0x01, 0x0F, 0x30}) .. "]"
local ONE_BYTE = {[0x01] = true, [0x0F] = true, [0x30] = true}
-- The end (the first position after) of the run of `code` at `at`: whole
-- blocks compared at once, the rest found with a pattern.
local BLOCK = 1024
local BLOCK_OF = {}
local function same_run_end(buf, at, last, code)
    local block = BLOCK_OF[code]
    if not block then
        block = string.rep(string.char(code), BLOCK)
        BLOCK_OF[code] = block
    end
    while at + BLOCK - 1 <= last and buf:sub(at, at + BLOCK - 1) == block do
        at = at + BLOCK
    end
    return buf:find(NOT_CODE[code], at) or last + 1
end

-- The end of the run of one-byte packets at `at`, whatever their codes.
local function one_byte_run_end(buf, at, last)
    local e = same_run_end(buf, at, last, buf:byte(at))
    if e > last or not ONE_BYTE[buf:byte(e)] then return e end
    return buf:find(NOT_ONE_BYTE, e) or last + 1
end

local byte = string.byte

local function pack_meta(from_module, skip, waiting)
    return (from_module and 1 or 0) + 2 * waiting + 16 * skip
end

-- The module's packets in buf from `at` on: cuts and pairs them; returns
-- where the first one not complete starts and how many were cut. A run of
-- one-byte packets is passed over in a few steps, not one a byte.
local function cut_packets(st, buf, at, last, number, time, listed)
    local awaited = st.awaited
    local index = 0
    while at <= last do
        local code = buf:byte(at)
        if ONE_BYTE[code] then
            local run_end
            if st.head > st.tail then
                run_end = one_byte_run_end(buf, at, last) -- nothing to answer
            else
                -- The same code: it answers requests while they wait for it
                -- (0F: for anything); the rest answer nothing.
                run_end = same_run_end(buf, at, last, code)
                local run, paired = run_end - at, 0
                while paired < run and answers_head(st, code, 1, nil) do
                    paired = paired + pair(st, number, index + paired, run - paired, time, listed)
                end
            end
            index, at = index + run_end - at, run_end
        elseif code == 0x31 and st.head > st.tail and
            awaited[0] + awaited[1] + awaited[2] + awaited[3] == 0 then
            -- Nothing waits for an answer: a run of input-change reports, three
            -- bytes each.
            local from = at
            -- Eight codes at a time.
            while at + 23 <= last do
                local c1, _, _, c2, _, _, c3, _, _, c4, _, _, c5, _, _, c6, _, _, c7, _, _, c8 =
                    byte(buf, at, at + 21)
                if c1 ~= 0x31 or c2 ~= 0x31 or c3 ~= 0x31 or c4 ~= 0x31 or c5 ~= 0x31 or
                    c6 ~= 0x31 or c7 ~= 0x31 or c8 ~= 0x31 then
                    break
                end
                at = at + 24
            end
            while at + 2 <= last and byte(buf, at) == 0x31 do at = at + 3 end
            index = index + (at - from) / 3
            if at + 2 > last and at <= last and byte(buf, at) == 0x31 then break end
        else
            local length = packet_length(buf, at, last, awaited)
            if length == nil or at + length - 1 > last then break end
            local input = length >= 5 and buf:byte(at + 1) or nil
            if code == 0x31 and input and input <= 3 and awaited[input] > 0 then
                awaited[input] = awaited[input] - 1
            end
            if answers_head(st, code, length, input) then
                pair(st, number, index, 1, time, listed)
            end
            index = index + 1
            at = at + length
        end
    end
    return at, index
end

-- The requests in buf from `at` on, as cut_packets; runs of the same
-- one-byte request are queued at once.
local function cut_requests(st, buf, at, last, number, time)
    local awaited = st.awaited
    local index = 0
    while at <= last do
        local code = buf:byte(at)
        local length = REQUEST_LENGTH[code]
        if length == 1 then
            local run_end = same_run_end(buf, at, last, code)
            if code ~= NO_ANSWER then
                queue_requests(st, number, index, code, nil, time, run_end - at)
            end
            index, at = index + run_end - at, run_end
        else
            if at + length - 1 > last then break end
            local input = nil
            if code == 0x31 then
                input = buf:byte(at + 1)
                if input <= 3 then awaited[input] = awaited[input] + 1 end
            end
            queue_requests(st, number, index, code, input, time, 1)
            index = index + 1
            at = at + length
        end
    end
    return at, index
end

-- The connection's state, found by its ports and then its addresses (module
-- first): tcp.stream is not there when tshark reads a first pass without a
-- tree.
local function stream_of(pinfo, from_module)
    local module_port, client_port, module_address, client_address
    if from_module then
        module_port, client_port = pinfo.src_port, pinfo.dst_port
        module_address, client_address = pinfo.src, pinfo.dst
    else
        module_port, client_port = pinfo.dst_port, pinfo.src_port
        module_address, client_address = pinfo.dst, pinfo.src
    end
    local ports = module_port * 65536 + client_port
    local list = streams[ports]
    if not list then
        list = {}
        streams[ports] = list
    end
    for i = 1, #list do
        local st = list[i]
        if st.module_address == module_address and st.client_address == client_address then
            return st
        end
    end
    local st = new_stream()
    st.module_address, st.client_address = module_address, client_address
    list[#list + 1] = st
    return st
end

-- First pass: adds the frame's new bytes to its direction's stream, cuts
-- what is complete and pairs it; keeps the frame's record.
local function first_pass(tvb, pinfo, from_module)
    local st = stream_of(pinfo, from_module)
    local number = pinfo.number
    local total = tvb:len()
    local skip = 0
    local seq_field = tcp_seq()
    local seq = seq_field and seq_field.value
    if seq then
        local expected = st.next[from_module]
        if expected and seq < expected then
            skip = math.min(expected - seq, total) -- already seen
        end
        if not expected or seq + total > expected then
            st.next[from_module] = seq + total
        end
    end
    local carry = st.carry[from_module]
    local buf = skip < total and tvb:raw(skip) or ""
    if carry ~= "" then buf = carry .. buf end
    local last = #buf
    local awaited = st.awaited
    if from_module and (awaited[0] + awaited[1] + awaited[2] + awaited[3]) > 0 then
        frame_awaited[number] = {[0] = awaited[0], awaited[1], awaited[2], awaited[3]}
    end
    if carry ~= "" then frame_carry[number] = carry end
    local at, count
    if from_module then
        at, count = cut_packets(st, buf, 1, last, number, pinfo.abs_ts, listed_limit())
    else
        at, count = cut_requests(st, buf, 1, last, number, pinfo.abs_ts)
    end
    st.carry[from_module] = at <= last and buf:sub(at) or ""
    frame_meta[number] = pack_meta(from_module, skip, last - at + 1)
    frame_count[number] = count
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

-- The log's text of a packet from the module.
local function packet_text(buf, at, length, code)
    if code == 0x01 then
        return tr("Получен ответ на проверку связи")
    elseif code == 0x03 then
        if length < 5 then return tr("Тип модуля") end
        local name = type_names[byte(buf, at + 1)]
        if not name then return "" end
        local version = (byte(buf, at + 2) * 256 + byte(buf, at + 3)) .. "." .. byte(buf, at + 4)
        return tr("Тип модуля (ver.%1): %2", version, tr(name))
    elseif code == 0x04 then
        if length < 3 then return tr("Серийный номер изделия") end
        return tr("Серийный номер изделия: %1", byte(buf, at + 1) * 256 + byte(buf, at + 2))
    elseif code == 0x0F then
        return tr("Получена неизвестная команда")
    elseif code == 0x30 then
        return tr("Настройки входа установлены")
    elseif code == 0x31 then
        if length < 3 then
            return tr("Изменилось состояние входа %1: %2", length > 1 and byte(buf, at + 1) or 0, 255)
        end
        return tr("Изменилось состояние входа %1: %2", byte(buf, at + 1), 255 - byte(buf, at + 2))
    elseif code == 0x32 then
        if length < 5 then return "" end
        local b1, b2, b3, b4 = byte(buf, at + 1, at + 4)
        return tr("Состояние входов 0(%1) 1(%2) 2(%3) 3(%4)", 255 - b1, 255 - b2, 255 - b3, 255 - b4)
    end
    return ""
end

-- A short description of a request to the module.
local function request_text(buf, at, code)
    local name = command_names[code]
    if not name then return "unknown command" end
    if code == 0x30 or code == 0x31 then return name .. " " .. byte(buf, at + 1) end
    return name
end

-- The fields of one packet from the module.
local function dissect_packet(tvb, tree, offset, length, code)
    tree:add(f.code, tvb(offset, 1))
    if code == 0x03 then
        if length < 5 then
            tree:add_proto_expert_info(e_short)
        else
            local t = tvb(offset + 1, 1):uint()
            local version = tvb(offset + 2, 2):uint() .. "." .. tvb(offset + 4, 1):uint()
            tree:add(f.type, tvb(offset + 1, 1))
            tree:add(f.name, tvb(offset + 1, 1), type_names[t] or "")
            tree:add(f.version, tvb(offset + 2, 3), version)
        end
    elseif code == 0x04 then
        if length < 3 then
            tree:add_proto_expert_info(e_short)
        else
            tree:add(f.serial, tvb(offset + 1, 2))
        end
    elseif code == 0x0F then
        tree:add_proto_expert_info(e_rejected)
    elseif code == 0x31 then
        if length < 3 then
            tree:add_proto_expert_info(e_short)
        else
            tree:add(f.input, tvb(offset + 1, 1))
            add_state(tree, tvb, offset + 2)
            tree:add(f.report, tvb(offset, length), length < 5)
            if length >= 5 then
                tree:add(f.processing, tvb(offset + 3, 1))
                add_duration(tree, tvb, offset + 4)
            end
        end
    elseif code == 0x32 then
        if length < 5 then
            tree:add_proto_expert_info(e_short)
        else
            for i = 0, 3 do add_state(tree, tvb, offset + 1 + i) end
        end
    elseif code ~= 0x01 and code ~= 0x30 then
        tree:add_proto_expert_info(e_unknown)
    end
end

-- The fields of one request to the module.
local function dissect_request(tvb, tree, offset, code)
    tree:add(f.command, tvb(offset, 1))
    if not command_names[code] then
        tree:add_proto_expert_info(e_unknown)
    elseif code == 0x30 then
        tree:add(f.input, tvb(offset + 1, 1))
        tree:add(f.processing, tvb(offset + 2, 1))
        add_duration(tree, tvb, offset + 3)
    elseif code == 0x31 then
        tree:add(f.input, tvb(offset + 1, 1))
    end
end

local HEX = {}
for b = 0, 255 do HEX[b] = string.format("%02X", b) end

-- The hex of `length` bytes of the string `buf` from `at` on.
local function hex_of(buf, at, length)
    if length == 1 then return HEX[byte(buf, at)] end
    local out = {}
    for i = 0, length - 1 do out[i + 1] = HEX[byte(buf, at + i)] end
    return table.concat(out, " ")
end

local function milliseconds(seconds)
    local ms = seconds * 1000
    if ms >= 100 then return string.format("%.0f ms", ms) end
    if ms >= 1 then return string.format("%.1f ms", ms) end
    return string.format("%.3f ms", ms)
end

-- The pairing of packet `index` of frame `number`, added to its tree.
local function add_pairing(item, range, number, index, from_module, code, visited)
    local key = number * 1024 + index
    local partner = pair_frame[key]
    if from_module then
        if partner then
            item:add(f.request_in, range, partner)
            local dt = pair_time[key]
            local secs = math.floor(dt)
            local nsecs = math.floor((dt - secs) * 1e9 + 0.5)
            if nsecs >= 1000000000 then secs, nsecs = secs + 1, nsecs - 1000000000 end
            item:add(f.time, range, NSTime.new(secs, nsecs)):set_text(
                "Response time: " .. milliseconds(dt))
            item:append_text(", request in frame " .. partner)
        end
    elseif partner then
        item:add(f.response_in, range, partner)
        item:append_text(", response in frame " .. partner)
    elseif visited and code ~= NO_ANSWER then
        item:add_proto_expert_info(e_unanswered)
    end
end

-- Kept between calls, so that showing a frame allocates little.
local NONE_AWAITED = {[0] = 0, 0, 0, 0}
local scratch_awaited = {[0] = 0, 0, 0, 0}
local infos, info_count = {}, 0
local function info(text)
    info_count = info_count + 1
    infos[info_count] = text
end
-- "REC: %1" of each language, split at its %1.
local REC = {}
for language = 0, 1 do
    local text = language == 1 and english["REC: %1"] or "REC: %1"
    local before, after = text:match("^(.-)%%1(.*)$")
    REC[language] = {before, after}
end

-- Shows the frame's first packets, cut again from its record.
local function show(tvb, pinfo, tree)
    local number = pinfo.number
    local meta = frame_meta[number]
    local from_module = meta % 2 == 1
    local waiting = math.floor(meta / 2) % 8
    local skip = math.floor(meta / 16)
    local carry = frame_carry[number] or ""
    local count = frame_count[number]
    local total = tvb:len()
    local listed = math.min(listed_limit(), count)
    local saved = frame_awaited[number] or NONE_AWAITED
    local awaited = scratch_awaited
    awaited[0], awaited[1], awaited[2], awaited[3] = saved[0], saved[1], saved[2], saved[3]
    local visited = pinfo.visited
    local rec = REC[brimal.prefs.language] or REC[0]
    local rec_before, rec_after = rec[1], rec[2]
    -- Without a tree (tshark's summary lines, nothing filtered) only the
    -- Info column is wanted: no items, which cost more than the rest.
    local has_tree = tree.text ~= nil

    -- Enough bytes for the listed packets: those carried in and the frame's
    -- own (at most five a packet).
    local buf = carry
    if listed > 0 and skip < total then
        buf = carry .. tvb:raw(skip, math.min(total - skip, listed * 5 + 5))
    end
    local last = #buf
    info_count = 0
    local at = 1
    for index = 0, listed - 1 do
        local length
        if from_module then
            length = packet_length(buf, at, last, awaited)
            if index == count - 1 and buf:byte(at) ~= 0x31 and not PACKET_LENGTH[buf:byte(at)] then
                -- An unknown code takes the rest, beyond what was read here.
                buf = carry .. tvb:raw(skip)
                last = #buf
                length = last - at + 1
            end
        else
            length = REQUEST_LENGTH[buf:byte(at)]
        end
        local code = buf:byte(at)
        if from_module and code == 0x31 and length >= 5 then
            local input = buf:byte(at + 1)
            if input <= 3 and awaited[input] > 0 then awaited[input] = awaited[input] - 1 end
        end
        local hex = hex_of(buf, at, length)
        local text
        if from_module then
            text = packet_text(buf, at, length, code)
            info(text ~= "" and (rec_before .. hex .. rec_after .. " " .. text) or
                     (rec_before .. hex .. rec_after))
        else
            text = request_text(buf, at, code)
            info("SEND: " .. hex .. " (" .. text .. ")")
        end
        if has_tree then
            local ptvb, offset
            if at > #carry then
                ptvb, offset = tvb, skip + at - 1 - #carry
            else
                -- Begun in an earlier segment: shown whole, as a data source of its own.
                local ba = ByteArray.new()
                ba:set_size(length)
                for i = 0, length - 1 do ba:set_index(i, buf:byte(at + i)) end
                ptvb, offset = ba:tvb("Brimal packet"), 0
            end
            local range = ptvb(offset, length)
            local item = tree:add(brimal, range)
            item:add(f.hex, range, hex)
            if from_module then
                dissect_packet(ptvb, item, offset, length, code)
                item:append_text(", Packet: " .. hex)
            else
                dissect_request(ptvb, item, offset, code)
                item:append_text(", Request: " .. hex)
            end
            item:add(f.text, range, text)
            add_pairing(item, range, number, index, from_module, code, visited)
        end
        at = at + length
    end
    if count > listed then
        local more = count - listed
        if has_tree then
            local start = math.max(0, skip + at - 1 - #carry)
            local length = math.max(0, total - waiting - start)
            local item = tree:add(brimal, tvb(math.min(start, total), length))
            item:append_text(", … and " .. more .. " more")
            item:add(f.more, tvb(math.min(start, total), length), more)
        end
        info("… and " .. more .. " more")
    end
    if waiting > 0 then
        if has_tree then
            local n = math.min(waiting, total)
            tree:add(brimal, tvb(total - n, n)):append_text(
                ", " .. waiting .. " byte(s) of a packet continued in a later segment")
        end
        info("(" .. waiting .. " byte(s) to follow)")
    end
    if info_count == 1 then
        pinfo.cols.info = infos[1]
    elseif info_count > 1 then
        pinfo.cols.info = table.concat(infos, " | ", 1, info_count)
    end
end

local function dissect(tvb, pinfo, tree)
    local total = tvb:len()
    if total == 0 then return 0 end
    pinfo.cols.protocol = "BRIMAL"
    -- The module is the server: on another port (heuristic), the lower one.
    local port = brimal.prefs.port
    local from_module = pinfo.src_port == port or
        (pinfo.dst_port ~= port and pinfo.src_port < pinfo.dst_port)
    if not frame_meta[pinfo.number] then
        first_pass(tvb, pinfo, from_module)
    end
    show(tvb, pinfo, tree)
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
