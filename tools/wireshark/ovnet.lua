-- Wireshark dissector for ovnet frames: the 49-byte header and the field tree of the body,
-- over TCP (port 5345 by default, and any port by the header's shape) and inside the
-- bodies of the HTTP tunnel's requests and responses.
--
-- Load it from the source tree with `tshark -X lua_script:tools/wireshark/ovnet.lua`, or
-- copy it into Wireshark's plugin folder. It reads numbers exactly as the library does, so
-- what it shows for a malformed frame is what a client would have made of it.

local ovnet = Proto("ovnet", "ovnet application-server frames")

local HEADER = 49
local NUMBER = 10
local MAX_DEPTH = 2000
local INT32_MAX = 2147483647
local TWO32 = 4294967296

-- The library's own texts for what is not valid.
local TCP_BAD_HEADER = "TCP Stream: Mensagem Invalida."
local HTTP_BAD_HEADER = "HTTP Stream: Mensagem Inválida."
local SHORT_FRAME = "Stream read error"

local type_names = { A = "answer", R = "request", M = "message" }

local f = {
  magic = ProtoField.string("ovnet.magic", "Magic"),
  type = ProtoField.string("ovnet.type", "Type"),
  blank = ProtoField.string("ovnet.blank", "Blank"),
  total = ProtoField.uint32("ovnet.total", "Total length"),
  sequence = ProtoField.int32("ovnet.sequence", "Sequence"),
  code = ProtoField.int32("ovnet.code", "Code"),
  context = ProtoField.int32("ovnet.context", "Context"),
  extra = ProtoField.int32("ovnet.extra", "Extra"),
  body = ProtoField.bytes("ovnet.body", "Body"),
  field = ProtoField.none("ovnet.field", "Field"),
  field_name = ProtoField.string("ovnet.field.name", "Name"),
  field_value = ProtoField.string("ovnet.field.value", "Value"),
  field_null = ProtoField.bool("ovnet.field.null", "Null"),
  field_cdata = ProtoField.bool("ovnet.field.cdata", "CDATA"),
  field_length = ProtoField.int32("ovnet.field.length", "Body length"),
  value_length = ProtoField.int32("ovnet.value_length", "Value length"),
  attributes_length = ProtoField.int32("ovnet.attributes_length", "Attribute block length"),
  children_length = ProtoField.int32("ovnet.children_length", "Child block length"),
  attribute = ProtoField.none("ovnet.attribute", "Attribute"),
  attribute_name = ProtoField.string("ovnet.attribute.name", "Name"),
  attribute_value = ProtoField.string("ovnet.attribute.value", "Value"),
  attribute_null = ProtoField.bool("ovnet.attribute.null", "Null"),
  xml = ProtoField.string("ovnet.xml", "XML"),
  response_in = ProtoField.framenum("ovnet.response_in", "Response in", base.NONE,
                                    frametype.RESPONSE),
  request_in = ProtoField.framenum("ovnet.request_in", "Request in", base.NONE,
                                   frametype.REQUEST),
  time = ProtoField.relative_time("ovnet.time", "Response time"),
}
ovnet.fields = f

local e = {
  bad_header = ProtoExpert.new("ovnet.bad_header", "Bad frame header", expert.group.MALFORMED,
                               expert.severity.ERROR),
  short = ProtoExpert.new("ovnet.short", "Declared length beyond the bytes",
                          expert.group.MALFORMED, expert.severity.ERROR),
  malformed = ProtoExpert.new("ovnet.malformed", "Malformed field tree", expert.group.MALFORMED,
                              expert.severity.ERROR),
  nonconforming = ProtoExpert.new("ovnet.nonconforming", "Header field does not conform",
                                  expert.group.PROTOCOL, expert.severity.WARN),
  no_body = ProtoExpert.new("ovnet.no_body", "Declared total of 49 or less: no body",
                            expert.group.PROTOCOL, expert.severity.NOTE),
}
ovnet.experts = { e.bad_header, e.short, e.malformed, e.nonconforming, e.no_body }

ovnet.prefs.port = Pref.uint("TCP port", 5345, "TCP port of the frames (the server's)")
ovnet.prefs.heuristic = Pref.bool("Heuristic on any port", true,
                                  "Recognise frames on any TCP port and in HTTP bodies by the header's shape")

local tcp_stream = Field.new("tcp.stream")
local tcp_fin = Field.new("tcp.flags.fin")

-- ---- numbers ----

-- A header number as the frame reader reads it: leading blanks skipped, then every byte a
-- digit (its code minus 48), modulo 2^32, stopping once the value passes 429496729.
local function header_number(s)
  local i = 1
  while i <= #s and s:byte(i) == 32 do i = i + 1 end
  local v = 0
  while i <= #s do
    if v > 429496729 then break end
    v = (v * 10 + s:byte(i) - 48) % TWO32
    i = i + 1
  end
  return v
end

local function signed32(v)
  if v >= 2147483648 then return v - TWO32 end
  return v
end

-- Whether a header field is what a conforming writer puts there: blanks, then digits.
local function conforming_number(s)
  return s:match("^ *%d+$") ~= nil
end

-- The text-to-integer conversion of the library: optional blanks and sign, then decimal
-- digits, or hexadecimal after "$", "x" or "0x". nil when the text is not an integer.
local function str_to_int(s)
  local i = 1
  while i <= #s and s:sub(i, i) == " " do i = i + 1 end
  local negative = false
  local c = s:sub(i, i)
  if c == "+" or c == "-" then
    negative = c == "-"
    i = i + 1
  end
  if i > #s then return nil end
  c = s:sub(i, i)
  local hex = false
  if c == "$" or c == "x" or c == "X" then
    hex = true
    i = i + 1
  elseif c == "0" and (s:sub(i + 1, i + 1) == "x" or s:sub(i + 1, i + 1) == "X") then
    hex = true
    i = i + 2
  end
  if i > #s then return nil end
  local v = 0
  if hex then
    local significant = 0
    for j = i, #s do
      local d = tonumber(s:sub(j, j), 16)
      if d == nil then return nil end
      if v ~= 0 or d ~= 0 then significant = significant + 1 end
      if significant > 8 then return nil end
      v = v * 16 + d
    end
    if negative then v = (TWO32 - v) % TWO32 end
    return signed32(v)
  end
  for j = i, #s do
    local d = s:byte(j) - 48
    if d < 0 or d > 9 then return nil end
    v = v * 10 + d
    if v > 2147483648 then return nil end
  end
  if negative then v = -v end
  if v > INT32_MAX or v < -2147483648 then return nil end
  return v
end

-- ---- text forms ----

local function latin1_to_utf8(s)
  return (s:gsub("[\128-\255]", function(ch)
    local b = ch:byte()
    return string.char(0xC0 + math.floor(b / 64), 0x80 + b % 64)
  end))
end

local text_escapes = { ["&"] = "&amp;", ["<"] = "&lt;" }
local attribute_escapes = {
  ["&"] = "&amp;", ['"'] = "&quot;", ["\147"] = "&ldquo;", ["\148"] = "&rdquo;",
  ["<"] = "&lt;", [">"] = "&gt;", ["'"] = "&apos;",
}

-- The XML text of a decoded tree, as the library writes it without declaration or indent.
local function write_xml(node, out)
  out[#out + 1] = "<" .. node.name
  for _, a in ipairs(node.attributes) do
    out[#out + 1] = " " .. a.name .. '="' .. (a.value or ""):gsub("[&\"\147\148<>']",
                                                                  attribute_escapes) .. '"'
  end
  local has_children = #node.children > 0
  if node.value == nil and not has_children then
    out[#out + 1] = "/>"
    return
  end
  out[#out + 1] = ">"
  if node.cdata then
    out[#out + 1] = "<![CDATA[" .. node.value .. "]]>"
  elseif node.value ~= nil then
    out[#out + 1] = (node.value:gsub("[&<]", text_escapes))
  end
  for _, child in ipairs(node.children) do write_xml(child, out) end
  out[#out + 1] = "</" .. node.name .. ">"
end

-- A value as SetAsText takes it: a whole CDATA section is unwrapped and marked.
local function set_text(node, text)
  if #text >= 12 and text:sub(1, 9) == "<![CDATA[" and text:sub(-3) == "]]>" then
    node.value = text:sub(10, -4)
    node.cdata = true
  else
    node.value = text
    node.cdata = false
  end
end

-- ---- field tree ----

-- Wireshark refuses trees deeper than 500 levels; fields below this many levels of nesting
-- are decoded (and in the XML) but not shown as items.
local SHOWN_DEPTH = 200

-- Stands for a subtree that is not shown.
local hidden_tree = {}
function hidden_tree:add() return self end
function hidden_tree:set_len() end
function hidden_tree:append_text() end

-- Decoding state: the body as a Lua string, its TvbRange, and the first error.
local Decoder = {}
Decoder.__index = Decoder

local function fail(message)
  error({ ovnet = message }, 0)
end

local function invalid_body(index)
  fail("Invalid message body at position " .. (index + 1) .. ".")
end

-- The number field at 0-based index at, as the library reads it.
function Decoder:number(at)
  local field = self.text:sub(at + 1, at + NUMBER)
  if #field == NUMBER then
    local digits = field:match("^ *(%d+)$")
    if digits ~= nil and #digits <= 10 and tonumber(digits) <= INT32_MAX then
      return tonumber(digits)
    end
  end
  local v = str_to_int(field)
  if v == nil then fail("'" .. field .. "' is not a valid integer value") end
  return v
end

function Decoder:range(at, length)
  return self.tvb(at, length)
end

-- A length field at index at, followed by that many bytes before end.
function Decoder:length(tree, field, at, stop)
  local length = self:number(at)
  if at + NUMBER <= #self.text then tree:add(field, self:range(at, NUMBER), length) end
  if length < 0 or at + NUMBER > stop or length > stop - at - NUMBER then invalid_body(at) end
  return length
end

local function check_name(name)
  -- Decoding errors are single-byte texts, as the library's (converted once, for display).
  if name:find(";", 1, true) then fail('Nome de campo n\227o pode conter o caractere ";".') end
end

function Decoder:record_head(p, stop)
  local lead = self.text:byte(p + 1)
  local n = lead % 128
  if n + 1 + NUMBER > stop - p then invalid_body(p) end
  return self.text:sub(p + 2, p + 1 + n), lead >= 128, p + 1 + n
end

local attribute_record = { item = f.attribute, name = f.attribute_name, null = f.attribute_null,
                           length = f.value_length }
local field_record = { item = f.field, name = f.field_name, null = f.field_null,
                       length = f.field_length }

-- The record at p as a subtree of tree: its name, null mark and length, where its value or
-- body starts, and the subtree.
function Decoder:record(tree, kind, p, stop)
  local name, null, length_at = self:record_head(p, stop)
  local item = tree:add(kind.item, self:range(p, length_at + NUMBER - p))
  item:add(kind.name, self:range(p + 1, #name), latin1_to_utf8(name))
  item:add(kind.null, self:range(p, 1), null)
  local length = self:length(item, kind.length, length_at, stop)
  check_name(name)
  return name, null, length, length_at + NUMBER, item
end

function Decoder:attributes(node, tree, p, stop)
  while p < stop do
    local name, null, length, value_at, item = self:record(tree, attribute_record, p, stop)
    for _, a in ipairs(node.attributes) do
      if a.name == name then fail("Attribute '" .. name .. "' already exists.") end
    end
    local attribute = { name = name }
    if not null then
      local text = self.text:sub(value_at + 1, value_at + length)
      set_text(attribute, text)
      item:add(f.attribute_value, self:range(value_at, length), latin1_to_utf8(attribute.value))
    end
    node.attributes[#node.attributes + 1] = attribute
    item:set_len(value_at + length - p)
    item:append_text(": " .. latin1_to_utf8(name) .. (null and " (null)" or
                     ' = "' .. latin1_to_utf8(attribute.value) .. '"'))
    p = value_at + length
  end
end

function Decoder:body(node, tree, p, stop, depth)
  if p >= stop then return end
  local value_length = self:length(tree, f.value_length, p, stop)
  p = p + NUMBER
  if value_length ~= 0 then
    set_text(node, self.text:sub(p + 1, p + value_length))
    tree:add(f.field_value, self:range(p, value_length), latin1_to_utf8(node.value))
    if node.cdata then tree:add(f.field_cdata, self:range(p, value_length), true) end
  end
  p = p + value_length

  local attributes_length = self:length(tree, f.attributes_length, p, stop)
  p = p + NUMBER
  self:attributes(node, tree, p, p + attributes_length)
  p = p + attributes_length

  local children_length = self:length(tree, f.children_length, p, stop)
  p = p + NUMBER
  local children_stop = p + children_length
  while p < children_stop do
    if depth >= MAX_DEPTH then invalid_body(p) end
    local shown = tree
    if depth >= SHOWN_DEPTH then
      shown = hidden_tree
      self.hidden = true
    end
    local name, null, body_length, body_at, item =
      self:record(shown, field_record, p, children_stop)
    local child = { name = name, attributes = {}, children = {} }
    if not null then child.value = "" end
    node.children[#node.children + 1] = child
    item:set_len(body_at + body_length - p)
    item:append_text(": " .. latin1_to_utf8(name))
    self:body(child, item, body_at, body_at + body_length, depth + 1)
    if child.value == nil then
      item:append_text(" (null)")
    elseif #child.children == 0 then
      item:append_text(' = "' .. latin1_to_utf8(child.value) .. '"')
    end
    p = body_at + body_length
  end
end

-- Decode a frame body into tree; answers the root node and the error text, if any.
local function decode_tree(body_tvb, tree)
  local d = setmetatable({ tvb = body_tvb, text = body_tvb:raw() }, Decoder)
  local root = { name = "SYSMSG", attributes = {}, children = {} }
  local text = d.text
  if #text <= 1 then return root, nil end
  local item = tree:add(f.field, body_tvb())
  local ok, err = pcall(function()
    local lead = text:byte(1)
    local n = lead % 128
    if n > #text - 1 then invalid_body(0) end
    local name = text:sub(2, 1 + n)
    item:add(f.field_name, body_tvb(1, n), latin1_to_utf8(name))
    item:add(f.field_null, body_tvb(0, 1), lead >= 128)
    check_name(name)
    root.name = name
    if lead < 128 then root.value = "" end
    item:append_text(": " .. latin1_to_utf8(name))
    -- The root's own body length is not used: its body runs to the end of the frame.
    local body = 1 + n + NUMBER
    if body < #text then d:body(root, item, body, #text, 0) end
  end)
  if d.hidden then
    item:add(ovnet, body_tvb(), "Fields nested deeper than " .. SHOWN_DEPTH ..
             " levels are not shown; the XML holds them"):set_generated()
  end
  if ok then return root, nil end
  if type(err) == "table" and err.ovnet then return root, err.ovnet end
  error(err, 0)
end

-- ---- request and answer pairing ----

-- Keyed by "stream:sequence": the packet number and time of the first request and of the
-- first answer seen. Filled on the first pass; the second pass (tshark -2, or Wireshark
-- once a packet is selected) links a request to its answer.
local requests, answers = {}, {}

function ovnet.init()
  requests, answers = {}, {}
end

local function pair(pinfo, tree, letter, sequence)
  local stream = tcp_stream()
  if stream == nil then return end
  local key = tostring(stream.value) .. ":" .. tostring(sequence)
  local now = { number = pinfo.number, time = pinfo.abs_ts }
  if letter == "R" then
    if requests[key] == nil then requests[key] = now end
    local answer = answers[key]
    if answer and answer.number >= pinfo.number then
      tree:add(f.response_in, answer.number):set_generated()
    end
  elseif letter == "A" then
    if answers[key] == nil then answers[key] = now end
    local request = requests[key]
    if request and request.number <= pinfo.number then
      tree:add(f.request_in, request.number):set_generated()
      local seconds = pinfo.abs_ts - request.time
      local whole = math.floor(seconds)
      local nanos = math.floor((seconds - whole) * 1e9 + 0.5)
      tree:add(f.time, NSTime.new(whole, nanos)):set_generated()
    end
  end
end

-- ---- one frame ----

local header_fields = {
  { f.total, 4, 10, "total" },
  { f.sequence, 14, 10, "Sequence" },
  { f.code, 24, 5, "Code" },
  { f.context, 29, 10, "Context" },
  { f.extra, 39, 10, "Extra" },
}

-- The frame length a reader takes for a header declaring total: the header alone when the
-- total reads 49 or less, or negative.
local function frame_length(total)
  local t = signed32(total)
  if t <= HEADER then return HEADER end
  return t
end

local function total_of(tvb, offset)
  return header_number(tvb(offset + 4, 10):raw())
end

local function set_columns(pinfo)
  if not tostring(pinfo.cols.protocol):find("ovnet", 1, true) then
    pinfo.cols.protocol:set("ovnet")
    pinfo.cols.info:set("")
  end
end

-- One frame's line in the Info column, after those of earlier frames of the packet.
local function add_info(pinfo, text)
  if tostring(pinfo.cols.info) == "" then
    pinfo.cols.info:set(text)
  else
    pinfo.cols.info:append("; " .. text)
  end
end

-- Dissect one frame of frame_tvb (at least its header; the bytes the header declares when
-- complete). bad_header is the link's text for a wrong magic.
local function dissect_frame(frame_tvb, pinfo, parent, bad_header)
  set_columns(pinfo)
  local tree = parent:add(ovnet, frame_tvb())
  local raw = frame_tvb(0, HEADER):raw()
  local magic_item = tree:add(f.magic, frame_tvb(0, 2))
  if raw:sub(1, 2) ~= "@!" then
    magic_item:add_proto_expert_info(e.bad_header, bad_header)
    tree:append_text(": " .. bad_header)
    add_info(pinfo, "[" .. bad_header .. "]")
    return
  end
  local letter = raw:sub(3, 3)
  local type_item = tree:add(f.type, frame_tvb(2, 1))
  type_item:append_text(" (" .. (type_names[letter] or "message") .. ")")
  if type_names[letter] == nil then
    type_item:add_proto_expert_info(e.nonconforming, "Type letter is not A, R or M")
  end
  local blank_item = tree:add(f.blank, frame_tvb(3, 1))
  if raw:sub(4, 4) ~= " " then
    blank_item:add_proto_expert_info(e.nonconforming, "Byte 3 is not a blank")
  end
  local values = {}
  for _, h in ipairs(header_fields) do
    local text = raw:sub(h[2] + 1, h[2] + h[3])
    local v = header_number(text)
    if h[1] ~= f.total then v = signed32(v) end
    values[h[4]] = v
    local item = tree:add(h[1], frame_tvb(h[2], h[3]), v)
    if not conforming_number(text) then
      item:add_proto_expert_info(e.nonconforming,
                                 h[4] .. ' field "' .. text .. '" is not right-aligned digits')
    end
  end
  local total = values.total
  tree:append_text(string.format(", %s, Sequence %d, Code %d, Context %d, Extra %d",
                                 type_names[letter] or "message", values.Sequence, values.Code,
                                 values.Context, values.Extra))
  add_info(pinfo, string.format("%s seq=%d code=%d",
                                       type_names[letter] or "message", values.Sequence,
                                       values.Code))
  pair(pinfo, tree, letter, values.Sequence)

  local length = frame_length(total)
  if length == HEADER then
    tree:add_proto_expert_info(e.no_body)
    return
  end
  if frame_tvb:len() < length then
    tree:add_proto_expert_info(e.short, SHORT_FRAME .. " (" .. frame_tvb:len() .. " of " ..
                               length .. " bytes)")
    if frame_tvb:len() > HEADER then tree:add(f.body, frame_tvb(HEADER)) end
    pinfo.cols.info:append(" [" .. SHORT_FRAME .. "]")
    return
  end
  local body_tvb = frame_tvb(HEADER, length - HEADER):tvb("Frame body")
  local root, err = decode_tree(body_tvb, tree)
  if err then
    tree:add_proto_expert_info(e.malformed, latin1_to_utf8(err))
    pinfo.cols.info:append(" [" .. latin1_to_utf8(err) .. "]")
    return
  end
  local out = {}
  write_xml(root, out)
  tree:add(f.xml, latin1_to_utf8(table.concat(out))):set_generated()
end

-- ---- TCP ----

-- Frames of a TCP stream: as many as the segment holds; for one that goes on in later
-- segments, TCP reassembly is asked for more.
local function dissect_tcp(tvb, pinfo, tree)
  local length = tvb:len()
  local offset = 0
  while offset < length do
    local remaining = length - offset
    local need = HEADER
    if remaining >= HEADER and tvb(offset, 2):raw() == "@!" then
      need = frame_length(total_of(tvb, offset))
    end
    if remaining < need then
      local ended = tcp_fin() ~= nil and tcp_fin().value
      if pinfo.can_desegment > 0 and not ended then
        pinfo.desegment_offset = offset
        -- One segment at a time rather than the missing length: TCP then hands over the
        -- segment that ends the stream, and a frame cut short by it can be flagged.
        pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
        return length
      end
      -- The stream ends inside the frame.
      if remaining < HEADER then
        set_columns(pinfo)
        local item = tree:add(ovnet, tvb(offset))
        item:add_proto_expert_info(e.short, SHORT_FRAME .. " (" .. remaining .. " of " ..
                                   HEADER .. " header bytes)")
        return length
      end
    end
    local take = math.min(need, remaining)
    dissect_frame(tvb(offset, take):tvb(), pinfo, tree, TCP_BAD_HEADER)
    offset = offset + take
  end
  return offset
end

function ovnet.dissector(tvb, pinfo, tree)
  return dissect_tcp(tvb, pinfo, tree)
end

-- The header's shape: magic, a type letter, a blank, five right-aligned numbers.
local function looks_like_frame(tvb)
  if tvb:len() < HEADER then return false end
  local raw = tvb(0, HEADER):raw()
  if not raw:match("^@![ARM] ") then return false end
  for _, h in ipairs(header_fields) do
    if not conforming_number(raw:sub(h[2] + 1, h[2] + h[3])) then return false end
  end
  return true
end

local function heuristic_tcp(tvb, pinfo, tree)
  if not ovnet.prefs.heuristic or not looks_like_frame(tvb) then return false end
  pinfo.conversation = ovnet
  dissect_tcp(tvb, pinfo, tree)
  return true
end

-- ---- the HTTP tunnel ----

-- One whole frame per request or response body.
local function dissect_http_body(tvb, pinfo, tree)
  if tvb:len() < HEADER then
    set_columns(pinfo)
    local item = tree:add(ovnet, tvb())
    item:add_proto_expert_info(e.short, SHORT_FRAME .. " (" .. tvb:len() .. " of " .. HEADER ..
                               " header bytes)")
    return tvb:len()
  end
  dissect_frame(tvb, pinfo, tree, HTTP_BAD_HEADER)
  return tvb:len()
end

local function heuristic_http(tvb, pinfo, tree)
  if not ovnet.prefs.heuristic or not looks_like_frame(tvb) then return false end
  dissect_http_body(tvb, pinfo, tree)
  return true
end

local tunnel = Proto("ovnet_tunnel", "ovnet frame in an HTTP body")
function tunnel.dissector(tvb, pinfo, tree)
  return dissect_http_body(tvb, pinfo, tree)
end

local registered_port = 0

function ovnet.prefs_changed()
  local ports = DissectorTable.get("tcp.port")
  if registered_port ~= 0 then ports:remove(registered_port, ovnet) end
  registered_port = ovnet.prefs.port
  if registered_port ~= 0 then ports:add(registered_port, ovnet) end
end

registered_port = ovnet.prefs.port
DissectorTable.get("tcp.port"):add(registered_port, ovnet)
-- The tunnel's content type ("Application/octet-stream"; HTTP looks types up in lower case).
DissectorTable.get("media_type"):add("application/octet-stream", tunnel)
ovnet:register_heuristic("tcp", heuristic_tcp)
ovnet:register_heuristic("http", heuristic_http)
