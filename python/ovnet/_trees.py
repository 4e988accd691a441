"""Messages built in Python's style, and the dict view of a field tree."""

import typing
from typing import Any, Dict, Optional, Union

from ._ovnet import Field, Message, decode_text

FieldsArg = Union[Field, typing.Mapping[str, Any], None]


def _text(value: Any) -> Optional[str]:
    if value is None or isinstance(value, str):
        return value
    if isinstance(value, bytes):
        return decode_text(value)
    return str(value)


def _fill(field: Field, mapping: typing.Mapping[str, Any]) -> None:
    for key, value in mapping.items():
        if key.startswith("@"):
            field.set_attribute(key[1:], _text(value))
        elif key == "#text":
            field.value = _text(value)
        else:
            for item in value if isinstance(value, list) else [value]:
                if isinstance(item, typing.Mapping):
                    _fill(field.add(key), item)
                else:
                    field.add(key, _text(item))


def to_dict(field: Field) -> Dict[str, Any]:
    """The tree as nested dicts: a leaf child becomes its value (str or None), a child
    with children or attributes a dict; repeated names become a list in order; attributes
    are keys "@name" and the value of a field with children is "#text".

    Lossy: the CDATA marks are dropped, and so is the order between differently named
    children. Use children, attributes and to_xml() to keep everything."""
    out: Dict[str, Any] = {}
    for name, value in field.attributes.items():
        out["@" + name] = value
    if (len(field) or field.attributes) and field.value is not None and field.value != "":
        out["#text"] = field.value
    for child in field.children:
        item: Any = to_dict(child) if len(child) or child.attributes else child.value
        if child.name in out:
            previous = out[child.name]
            if isinstance(previous, list):
                previous.append(item)
            else:
                out[child.name] = [previous, item]
        else:
            out[child.name] = item
    return out


def from_dict(mapping: typing.Mapping[str, Any], name: str = "SYSMSG") -> Field:
    """A new tree from the dict form of to_dict: a dict value becomes a subtree, a list
    repeated children, "@name" an attribute, "#text" the value; numbers become their text."""
    field = Field(name)
    _fill(field, mapping)
    return field


def add_fields(root: Field, fields: FieldsArg) -> None:
    """Copy a Field's attributes and children into root, or add the dict form's fields."""
    if fields is None:
        return
    if isinstance(fields, Field):
        for key, value in fields.attributes.items():
            root.set_attribute(key, value)
        for child in fields.children:
            root.add(child)
    else:
        _fill(root, fields)


def Request(code: int, context: int = 0, signal: str = "", fields: FieldsArg = None,
            extra: int = 0) -> Message:
    """A new request (with the next sequence number): its code, the context (a use case's
    identifier), the SignalName when signal is not empty, and fields (a Field whose
    attributes and children are copied, or a dict as from_dict takes it)."""
    message = Message.request(code, context, extra)
    if signal:
        message.signal = signal
    add_fields(message.fields, fields)
    return message


def _to_dict_method(self: Field) -> Dict[str, Any]:
    return to_dict(self)


_to_dict_method.__doc__ = to_dict.__doc__
Field.to_dict = _to_dict_method  # type: ignore[assignment]
Field.from_dict = staticmethod(from_dict)  # type: ignore[assignment]
