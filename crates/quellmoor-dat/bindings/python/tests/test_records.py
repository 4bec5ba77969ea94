"""The five records, from the sample archive's files: fields as attributes,
nested records as objects, to_dict, equality; records, Header and Entry as
immutable values."""

import copy
import pickle
from types import MappingProxyType

import pytest

import quellmoor_dat as qd

EXPECTED = {
    0x15000001: (qd.RenderTexture, {
        "id": 0x15000001, "unknown": -1, "unknown_byte": 1,
        "textures": [0x05000001, 0x06000001, 0x06000002, 0x07000001],
    }),
    0x0E010001: (qd.QualityFilter, {
        "id": 0x0E010001, "int_stat_filter": [1, 2, 25], "int64_stat_filter": [],
        "bool_stat_filter": [1, 12], "float_stat_filter": [5], "did_stat_filter": [1, 8],
        "iid_stat_filter": [], "string_stat_filter": [1], "position_stat_filter": [],
        "attribute_stat_filter": [1, 2], "attribute_2nd_stat_filter": [1],
        "skill_stat_filter": [6, 7, 14],
    }),
    0x0E00001E: (qd.TabooTable, {
        "id": 0x0E00001E,
        "entries": {
            1: {"unknown1": 0x10, "unknown2": 2, "banned_patterns": ["darn", "heck", "drat"]},
            2: {"unknown1": 0x20, "unknown2": 0, "banned_patterns": []},
        },
    }),
    0x0E000020: (qd.NameFilterTable, {
        "id": 0x0E000020,
        "language_data": {1: {
            "maximum_same_characters_in_a_row": 2, "maximum_vowels_in_a_row": 3,
            "first_n_characters_must_have_a_vowel": 4, "vowel_containing_substring_length": 5,
            "extra_allowed_characters": "", "compound_letter_groups": ["th", "ch", "ph"],
        }},
    }),
    0x0E00001A: (qd.BadData, {"id": 0x0E00001A, "bad": {1001: 1, 1002: 1, 2047: 1}}),
}


@pytest.mark.parametrize("file_id", EXPECTED, ids=lambda i: f"0x{i:08X}")
def test_record_fields(sample, file_id):
    cls, expected = EXPECTED[file_id]
    record = cls.unpack(sample[file_id])
    assert type(record) is cls
    assert record.to_dict() == expected
    for name, value in expected.items():
        attribute = getattr(record, name)
        assert attribute is getattr(record, name)  # made once
        if isinstance(value, dict):
            # Keyed tables in ascending key order, nested records as objects.
            assert isinstance(attribute, MappingProxyType)
            assert list(attribute) == sorted(value)
            plain = {k: v.to_dict() if hasattr(v, "to_dict") else v for k, v in attribute.items()}
            assert plain == value
        elif isinstance(value, list):
            assert isinstance(attribute, tuple) and list(attribute) == value
        else:
            assert attribute == value
    assert record == cls.unpack(bytearray(sample[file_id]))
    assert repr(record).startswith(f"{cls.__name__}(id={file_id}, ")


def test_nested_and_unequal_records(sample):
    table = qd.TabooTable.unpack(sample[0x0E00001E])
    assert isinstance(table.entries[1], qd.TabooTableEntry)
    assert table.entries[1].banned_patterns[0] == "darn"
    names = qd.NameFilterTable.unpack(sample[0x0E000020])
    assert isinstance(names.language_data[1], qd.NameFilterLanguageData)
    assert names.language_data[1].compound_letter_groups == ("th", "ch", "ph")
    first, second = (qd.RenderTexture.unpack(sample[i]) for i in (0x15000001, 0x15000002))
    assert first != second and first != "RenderTexture"


def values_of(sample, sample_path):
    """(name, value, an equal value made apart) for each value type."""
    for file_id, (cls, _) in EXPECTED.items():
        yield cls.__name__, cls.unpack(sample[file_id]), cls.unpack(sample[file_id])
    entries = [qd.TabooTable.unpack(sample[0x0E00001E]).entries[1] for _ in range(2)]
    yield "TabooTableEntry", *entries
    languages = [qd.NameFilterTable.unpack(sample[0x0E000020]).language_data[1] for _ in range(2)]
    yield "NameFilterLanguageData", *languages
    yield "Header", sample.header, qd.Archive.from_bytes(sample_path.read_bytes()).header
    yield "Entry", sample.entry(0x0E00001A), next(e for e in sample.entries() if e.id == 0x0E00001A)


def test_values_compare_hash_pickle_and_copy(sample, sample_path):
    for name, value, twin in values_of(sample, sample_path):
        assert value == twin and hash(value) == hash(twin) and value is not twin, name
        assert {value: 1}[twin] == 1, name
        for again in (pickle.loads(pickle.dumps(value)), copy.copy(value), copy.deepcopy(value)):
            assert type(again) is type(value) and again == value, name
        plain = value._asdict() if name == "Entry" else value.to_dict()
        assert plain == value.to_dict() and pickle.loads(pickle.dumps(plain)) == plain, name
        assert repr(value).startswith(("quellmoor_dat.Entry(", f"{name}(")), name


def test_values_are_immutable(sample):
    bad = qd.BadData.unpack(sample[0x0E00001A])
    assert bad.bad is bad.bad
    with pytest.raises(TypeError):
        bad.bad[1001] = 2  # read-only mapping
    with pytest.raises(AttributeError):
        bad.id = 1
    with pytest.raises(AttributeError):
        del bad.id
    with pytest.raises(AttributeError):
        bad.extra = 1
    header = sample.header
    assert header is sample.header  # made once per archive
    with pytest.raises(AttributeError):
        header.block_size = 1
    texture = qd.RenderTexture.unpack(sample[0x15000001])
    assert texture.textures is texture.textures and isinstance(texture.textures, tuple)
    assert qd.RenderTexture.unpack(sample[0x15000001]) != qd.RenderTexture.unpack(
        sample[0x15000002])


def test_values_made_from_fields(sample):
    """A value made from its fields, as unpickling makes it: lists become
    tuples and dicts read-only copies, so the caller's dict cannot change it."""
    entries = {1: qd.TabooTable.unpack(sample[0x0E00001E]).entries[1]}
    table = qd.TabooTable(id=0x0E00001E, entries=entries)
    entries[2] = None
    assert list(table.entries) == [1] and isinstance(table.entries, MappingProxyType)
    texture = qd.RenderTexture(1, -1, 0, [5, 6])
    assert texture.textures == (5, 6)
    with pytest.raises(TypeError):
        qd.RenderTexture(1, -1, 0)  # every field is needed
    with pytest.raises(TypeError):
        qd.RenderTexture(1, -1, 0, [], colour=1)
