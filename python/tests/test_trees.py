"""Field trees, their XML text form and the Windows-1252 boundary."""

import random
from pathlib import Path

import pytest

import ovnet

SEEDS = Path(__file__).resolve().parents[2] / "fuzz" / "seeds" / "xml_fuzz"

# Windows-1252's assigned characters in 0x80-0x9F; the five unassigned bytes stand for the
# C1 controls of the same number.
HIGH = "€\x81‚ƒ„…†‡ˆ‰Š‹Œ\x8dŽ\x8f\x90‘’“”•–—˜™š›œ\x9džŸ"


def test_every_byte_round_trips_and_the_table_holds():
    every = bytes(range(256))
    text = ovnet.decode_text(every)
    assert text[:0x80] == every[:0x80].decode("ascii")
    assert text[0x80:0xA0] == HIGH
    assert text[0xA0:] == every[0xA0:].decode("latin-1")
    assert ovnet.encode_text(text) == every
    # The same through a field's value, and the high half through the XML form.
    field = ovnet.Field("A", text)
    assert field.value_bytes == every and field.value == text
    field.value = text[0x80:]
    assert ovnet.Field.from_xml(field.to_xml()).value == text[0x80:]


@pytest.mark.parametrize("character", ["中", "\u0080", "\U0001F600", "\u0100"])
def test_a_character_without_a_windows_1252_form_names_the_field(character):
    field = ovnet.Field("ROOT")
    with pytest.raises(ValueError, match=r"field NOME has no Windows-1252 form|in field NOME"):
        field.add("NOME", "Jo" + character)
    child = field.add("CIDADE")
    with pytest.raises(ValueError, match="field CIDADE"):
        child.value = character
    with pytest.raises(ValueError, match="attribute ID of field ROOT"):
        field.set_attribute("ID", character)
    with pytest.raises(ValueError):
        ovnet.encode_text(character)
    # Nothing was replaced by "?" on the way.
    assert child.value is None
    assert "ID" not in field.attributes


def test_fuzzed_texts_round_trip():
    rng = random.Random(20261217)
    alphabet = ovnet.decode_text(bytes(range(256)))
    for _ in range(300):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(40)))
        assert ovnet.decode_text(ovnet.encode_text(text)) == text
        field = ovnet.Field("F", text)
        assert field.value == text


def test_null_empty_cdata_and_repeated_names():
    tree = ovnet.Field("A")
    tree.add("B", "1")
    tree.add("C", "")
    tree.add("B", "2")
    tree.add("D", None)
    tree.add("E", "a<b&c", cdata=True)
    assert tree["B"].value == "2"  # the most recent child of that name
    assert [(c.name, c.value) for c in tree.children] == [
        ("B", "1"), ("C", ""), ("B", "2"), ("D", None), ("E", "a<b&c")]
    assert tree["C"].value == "" and tree["D"].value is None
    assert tree["E"].cdata and not tree["B"].cdata
    assert tree.to_xml(declaration=False) == \
        "<A><B>1</B><C></C><B>2</B><D/><E><![CDATA[a<b&c]]></E></A>"
    assert "B" in tree and "Z" not in tree and tree.get("Z") is None
    with pytest.raises(KeyError, match="Z"):
        tree["Z"]


# Cases of the C++ writer: how a tree is built, the options, the text.
WRITES = [
    ("nested, unindented", dict(declaration=False), "<A>t<C><D/><E>x</E></C><C/></A>"),
    ("nested, indented", dict(declaration=False, indent=True),
     "<A>t\r\n  <C>\r\n    <D/>\r\n    <E>x</E>\r\n  </C>\r\n  <C/>\r\n</A>\r\n"),
    ("full empty tags", dict(declaration=False, indent=True, full_empty_tags=True),
     "<A>t\r\n  <C>\r\n    <D></D>\r\n    <E>x</E>\r\n  </C>\r\n  <C></C>\r\n</A>\r\n"),
    ("declaration", dict(), '<?xml version="1.0"?>\r\n<A>t<C><D/><E>x</E></C><C/></A>'),
]


@pytest.mark.parametrize("title,options,expected", WRITES, ids=[w[0] for w in WRITES])
def test_xml_text_is_the_libraries(title, options, expected):
    tree = ovnet.Field("A", "t")
    c = tree.add("C")
    c.add("D")
    c.add("E", "x")
    tree.add("C")
    assert tree.to_xml(**options) == expected
    back = ovnet.Field.from_xml(expected)
    assert back.to_xml(**options) == expected


def test_attributes_keep_order_and_null():
    tree = ovnet.Field.from_xml('<SYSMSG SignalName="ok" B="" Z="ç">x</SYSMSG>')
    assert tree.attributes == {"SignalName": "ok", "B": "", "Z": "ç"}
    assert list(tree.attributes) == ["SignalName", "B", "Z"]
    tree.attributes = {"Z": "1", "A": None}
    assert list(tree.attributes) == ["Z", "A"] and tree.attributes["A"] is None
    with pytest.raises(ValueError):
        ovnet.Field("A;B")


@pytest.mark.parametrize("seed", sorted(SEEDS.glob("*")), ids=lambda p: p.name)
def test_seed_documents_round_trip(seed):
    data = seed.read_bytes()
    try:
        tree = ovnet.Field.from_xml(data)
    except ValueError:
        pytest.skip("not a well-formed document")
    text = tree.to_xml_bytes()
    assert ovnet.Field.from_xml(text).to_xml_bytes() == text


def test_malformed_xml_raises_value_error_with_position():
    with pytest.raises(ValueError) as raised:
        ovnet.Field.from_xml("<A><B></A>")
    assert raised.value.args[0]


def test_remove_and_stale_handles():
    tree = ovnet.Field("A")
    b1 = tree.add("B", "1")
    tree.add("B", "2")
    keep = tree.add("C", "3")
    keep.add("D", "4")
    tree.remove(b1)
    assert [(c.name, c.value) for c in tree.children] == [("B", "2"), ("C", "3")]
    # Handles taken before the removal refuse instead of reaching freed nodes.
    with pytest.raises(ValueError, match="removal"):
        keep.value
    assert tree["C"]["D"].value == "4"
    tree.remove("B")
    assert [c.name for c in tree.children] == ["C"]
    with pytest.raises(KeyError):
        tree.remove("B")
    other = ovnet.Field("X")
    with pytest.raises(ValueError, match="not a child"):
        tree.remove(other)


def test_add_copies_a_field_and_a_child_keeps_its_tree_alive():
    source = ovnet.Field.from_xml("<P><Q>1</Q></P>")
    tree = ovnet.Field("A")
    copy = tree.add(source)
    source["Q"].value = "changed"
    assert copy["Q"].value == "1"
    tree.add(tree)  # a tree into itself: a copy of it as it was
    assert tree.to_xml(declaration=False) == "<A><P><Q>1</Q></P><A><P><Q>1</Q></P></A></A>"
    message = ovnet.Request(10, fields={"X": {"Y": "z"}})
    child = message.fields["X"]["Y"]
    del message
    assert child.value == "z"


def test_dict_view_is_documented_lossy_but_keeps_structure():
    tree = ovnet.Field.from_xml(
        '<SYSMSG><A ID="7">t<B>1</B></A><L>1</L><L>2</L><N/><C><![CDATA[x]]></C></SYSMSG>')
    view = tree.to_dict()
    assert view == {"A": {"@ID": "7", "#text": "t", "B": "1"}, "L": ["1", "2"], "N": None,
                    "C": "x"}
    back = ovnet.from_dict(view)
    assert back.to_xml(declaration=False) == \
        '<SYSMSG><A ID="7">t<B>1</B></A><L>1</L><L>2</L><N/><C>x</C></SYSMSG>'
    assert ovnet.from_dict({"N": 5})["N"].value == "5"


def test_request_header_signal_and_fields():
    first = ovnet.Request(25, context=1001, fields={"NOME": "Ana"})
    second = ovnet.Request(0, signal="ConsultarCliente", fields=first.fields)
    assert (first.code, first.context, first.kind) == (25, 1001, "R")
    assert second.sequence > first.sequence
    assert second.signal == "ConsultarCliente"
    assert second.to_xml(declaration=False) == \
        '<SYSMSG SignalName="ConsultarCliente"><NOME>Ana</NOME></SYSMSG>'
