// The ten schema documents of the wire contract, held as constant text in a fixed order.
#include "openapi/schema_documents.h"

namespace vellumar::openapi::schema {

namespace {

// Compiled as a root, this gives an object node with a oneOf of six references. title,
// description, $schema and discriminator are skipped as annotations, so the mapping plays no part
// in checking. Each "$ref" has no '#', so its whole target document is used. Each resolves from
// "TimeSeries/TimeSeriesAssociation.json", so "SingleTimeSeries.json" becomes
// "TimeSeries/SingleTimeSeries.json". A row passes only when exactly one kind matches. Each kind
// fixes time_series_type with a different const, so a row carrying "Deterministic" fails the other
// five on that const.
constexpr const char kDoc0[] = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "TimeSeriesAssociation",
  "description": "One time-series association row, of any of the six kinds.",
  "type": "object",
  "oneOf": [
    {
      "$ref": "SingleTimeSeries.json"
    },
    {
      "$ref": "NonSequentialTimeSeries.json"
    },
    {
      "$ref": "Deterministic.json"
    },
    {
      "$ref": "DeterministicSingleTimeSeries.json"
    },
    {
      "$ref": "Probabilistic.json"
    },
    {
      "$ref": "Scenarios.json"
    }
  ],
  "discriminator": {
    "propertyName": "time_series_type",
    "mapping": {
      "SingleTimeSeries": "SingleTimeSeries.json#",
      "NonSequentialTimeSeries": "NonSequentialTimeSeries.json#",
      "Deterministic": "Deterministic.json#",
      "DeterministicSingleTimeSeries": "DeterministicSingleTimeSeries.json#",
      "Probabilistic": "Probabilistic.json#",
      "Scenarios": "Scenarios.json#"
    }
  }
})json";

// The SingleTimeSeries row. Properties not listed here are accepted, since there is no
// additionalProperties. Listed but optional ones, such as data_hash or units, are checked only
// when present. "common.json#..." resolves to "TimeSeries/common.json", while
// "../Core/common.json#/$defs/UnitSystem" pops "TimeSeries" and becomes "Core/common.json".
// element_shape [] passes, but array_shape [] fails with "has less than 1 item".
// initial_timestamp's "format" is an annotation, so any string passes. A length of -1 fails the
// minimum of 0, while 4.0 passes as an integer.
constexpr const char kDoc1[] = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "SingleTimeSeries",
  "description": "A series on a regular grid: length values from initial_timestamp, one every resolution.",
  "type": "object",
  "properties": {
    "association_id": {
      "description": "The catalogue's id of this association.",
      "type": "integer",
      "readOnly": true
    },
    "owner_id": {
      "description": "The id of the component or supplemental attribute that owns the series.",
      "type": "integer"
    },
    "owner_type": {
      "description": "The owner's type name.",
      "type": "string"
    },
    "owner_category": {
      "description": "Whether the owner is a component or a supplemental attribute.",
      "$ref": "common.json#/$defs/OwnerCategory"
    },
    "time_series_type": {
      "description": "The kind of series this row describes.",
      "type": "string",
      "const": "SingleTimeSeries",
      "default": "SingleTimeSeries"
    },
    "name": {
      "description": "The series name.",
      "type": "string"
    },
    "features": {
      "description": "Features that tell this series apart from others of the same owner and name.",
      "$ref": "common.json#/$defs/TimeSeriesFeatures"
    },
    "uri": {
      "description": "Locator of the series' array: its content hash.",
      "type": "string"
    },
    "data_hash": {
      "description": "Content hash of the series' array, 64 hexadecimal characters.",
      "type": "string"
    },
    "element_type": {
      "description": "What one timestep holds.",
      "$ref": "common.json#/$defs/ElementType"
    },
    "element_shape": {
      "description": "Shape of one timestep's element; empty for a scalar.",
      "type": "array",
      "items": {
        "type": "integer",
        "minimum": 0
      }
    },
    "array_shape": {
      "description": "Full shape of the stored array.",
      "type": "array",
      "items": {
        "type": "integer",
        "minimum": 0
      },
      "minItems": 1
    },
    "units": {
      "description": "Units of the values.",
      "type": "string"
    },
    "quantity_kind": {
      "description": "The kind of quantity the values measure.",
      "type": "string"
    },
    "unit_system": {
      "description": "The unit basis of the values.",
      "$ref": "../Core/common.json#/$defs/UnitSystem"
    },
    "time_reference": {
      "description": "How the series spells its instants.",
      "$ref": "common.json#/$defs/TimeReference"
    },
    "component_field": {
      "description": "The owner's field that the series feeds.",
      "type": "string"
    },
    "application_data": {
      "description": "Free text kept for the application, never parsed.",
      "type": "string"
    },
    "initial_timestamp": {
      "description": "The first instant, RFC 3339.",
      "type": "string",
      "format": "date-time"
    },
    "resolution": {
      "description": "The step between timesteps.",
      "$ref": "common.json#/$defs/Period"
    },
    "length": {
      "description": "The number of timesteps.",
      "type": "integer",
      "minimum": 0
    }
  },
  "required": [
    "association_id",
    "owner_id",
    "owner_type",
    "owner_category",
    "time_series_type",
    "name",
    "features",
    "uri",
    "element_type",
    "element_shape",
    "initial_timestamp",
    "resolution",
    "length"
  ]
})json";

// The NonSequentialTimeSeries row. Unlike the regular-grid kind, it has timestamps_uri and no
// initial_timestamp or resolution, and its required list drops those two. timestamps_uri itself is
// optional, so it is type-checked only when present. Its const time_series_type is
// "NonSequentialTimeSeries". A row with any other value gets "/time_series_type:
// \"NonSequentialTimeSeries\" was expected".
constexpr const char kDoc2[] = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "NonSequentialTimeSeries",
  "description": "A series with an explicit instant per value, kept as a shared time axis.",
  "type": "object",
  "properties": {
    "association_id": {
      "description": "The catalogue's id of this association.",
      "type": "integer",
      "readOnly": true
    },
    "owner_id": {
      "description": "The id of the component or supplemental attribute that owns the series.",
      "type": "integer"
    },
    "owner_type": {
      "description": "The owner's type name.",
      "type": "string"
    },
    "owner_category": {
      "description": "Whether the owner is a component or a supplemental attribute.",
      "$ref": "common.json#/$defs/OwnerCategory"
    },
    "time_series_type": {
      "description": "The kind of series this row describes.",
      "type": "string",
      "const": "NonSequentialTimeSeries",
      "default": "NonSequentialTimeSeries"
    },
    "name": {
      "description": "The series name.",
      "type": "string"
    },
    "features": {
      "description": "Features that tell this series apart from others of the same owner and name.",
      "$ref": "common.json#/$defs/TimeSeriesFeatures"
    },
    "uri": {
      "description": "Locator of the series' array: its content hash.",
      "type": "string"
    },
    "timestamps_uri": {
      "description": "Locator of the series' time axis: its content hash.",
      "type": "string"
    },
    "data_hash": {
      "description": "Content hash of the series' array, 64 hexadecimal characters.",
      "type": "string"
    },
    "element_type": {
      "description": "What one timestep holds.",
      "$ref": "common.json#/$defs/ElementType"
    },
    "element_shape": {
      "description": "Shape of one timestep's element; empty for a scalar.",
      "type": "array",
      "items": {
        "type": "integer",
        "minimum": 0
      }
    },
    "array_shape": {
      "description": "Full shape of the stored array.",
      "type": "array",
      "items": {
        "type": "integer",
        "minimum": 0
      },
      "minItems": 1
    },
    "units": {
      "description": "Units of the values.",
      "type": "string"
    },
    "quantity_kind": {
      "description": "The kind of quantity the values measure.",
      "type": "string"
    },
    "unit_system": {
      "description": "The unit basis of the values.",
      "$ref": "../Core/common.json#/$defs/UnitSystem"
    },
    "time_reference": {
      "description": "How the series spells its instants.",
      "$ref": "common.json#/$defs/TimeReference"
    },
    "component_field": {
      "description": "The owner's field that the series feeds.",
      "type": "string"
    },
    "application_data": {
      "description": "Free text kept for the application, never parsed.",
      "type": "string"
    },
    "length": {
      "description": "The number of timesteps.",
      "type": "integer",
      "minimum": 0
    }
  },
  "required": [
    "association_id",
    "owner_id",
    "owner_type",
    "owner_category",
    "time_series_type",
    "name",
    "features",
    "uri",
    "element_type",
    "element_shape",
    "length"
  ]
})json";

// The Deterministic row adds horizon, interval and count to the regular-grid fields. resolution,
// horizon and interval all refer to "common.json#/$defs/Period". Within one compile, they share
// the single node registered under "TimeSeries/common.json#/$defs/Period", so Period is compiled
// once per Validator. count accepts 0 and up; -2 gives "-2 is less than the minimum of 0".
constexpr const char kDoc3[] = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "Deterministic",
  "description": "A forecast: count windows issued interval apart from initial_timestamp, each a horizon long.",
  "type": "object",
  "properties": {
    "association_id": {
      "description": "The catalogue's id of this association.",
      "type": "integer",
      "readOnly": true
    },
    "owner_id": {
      "description": "The id of the component or supplemental attribute that owns the series.",
      "type": "integer"
    },
    "owner_type": {
      "description": "The owner's type name.",
      "type": "string"
    },
    "owner_category": {
      "description": "Whether the owner is a component or a supplemental attribute.",
      "$ref": "common.json#/$defs/OwnerCategory"
    },
    "time_series_type": {
      "description": "The kind of series this row describes.",
      "type": "string",
      "const": "Deterministic",
      "default": "Deterministic"
    },
    "name": {
      "description": "The series name.",
      "type": "string"
    },
    "features": {
      "description": "Features that tell this series apart from others of the same owner and name.",
      "$ref": "common.json#/$defs/TimeSeriesFeatures"
    },
    "uri": {
      "description": "Locator of the series' array: its content hash.",
      "type": "string"
    },
    "data_hash": {
      "description": "Content hash of the series' array, 64 hexadecimal characters.",
      "type": "string"
    },
    "element_type": {
      "description": "What one timestep holds.",
      "$ref": "common.json#/$defs/ElementType"
    },
    "element_shape": {
      "description": "Shape of one timestep's element; empty for a scalar.",
      "type": "array",
      "items": {
        "type": "integer",
        "minimum": 0
      }
    },
    "array_shape": {
      "description": "Full shape of the stored array.",
      "type": "array",
      "items": {
        "type": "integer",
        "minimum": 0
      },
      "minItems": 1
    },
    "units": {
      "description": "Units of the values.",
      "type": "string"
    },
    "quantity_kind": {
      "description": "The kind of quantity the values measure.",
      "type": "string"
    },
    "unit_system": {
      "description": "The unit basis of the values.",
      "$ref": "../Core/common.json#/$defs/UnitSystem"
    },
    "time_reference": {
      "description": "How the series spells its instants.",
      "$ref": "common.json#/$defs/TimeReference"
    },
    "component_field": {
      "description": "The owner's field that the series feeds.",
      "type": "string"
    },
    "application_data": {
      "description": "Free text kept for the application, never parsed.",
      "type": "string"
    },
    "initial_timestamp": {
      "description": "The first instant, RFC 3339.",
      "type": "string",
      "format": "date-time"
    },
    "resolution": {
      "description": "The step between timesteps.",
      "$ref": "common.json#/$defs/Period"
    },
    "horizon": {
      "description": "The span of one forecast window.",
      "$ref": "common.json#/$defs/Period"
    },
    "interval": {
      "description": "The time between the starts of two forecast windows.",
      "$ref": "common.json#/$defs/Period"
    },
    "count": {
      "description": "The number of forecast windows.",
      "type": "integer",
      "minimum": 0
    }
  },
  "required": [
    "association_id",
    "owner_id",
    "owner_type",
    "owner_category",
    "time_series_type",
    "name",
    "features",
    "uri",
    "element_type",
    "element_shape",
    "initial_timestamp",
    "resolution",
    "horizon",
    "interval",
    "count"
  ]
})json";

// It has the same properties and required list as the Deterministic document; only title,
// description and the time_series_type const and default differ. A Deterministic row checked here
// therefore fails only on the const, with "/time_series_type: \"DeterministicSingleTimeSeries\"
// was expected".
constexpr const char kDoc4[] = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "DeterministicSingleTimeSeries",
  "description": "A forecast view over the array of a stored SingleTimeSeries.",
  "type": "object",
  "properties": {
    "association_id": {
      "description": "The catalogue's id of this association.",
      "type": "integer",
      "readOnly": true
    },
    "owner_id": {
      "description": "The id of the component or supplemental attribute that owns the series.",
      "type": "integer"
    },
    "owner_type": {
      "description": "The owner's type name.",
      "type": "string"
    },
    "owner_category": {
      "description": "Whether the owner is a component or a supplemental attribute.",
      "$ref": "common.json#/$defs/OwnerCategory"
    },
    "time_series_type": {
      "description": "The kind of series this row describes.",
      "type": "string",
      "const": "DeterministicSingleTimeSeries",
      "default": "DeterministicSingleTimeSeries"
    },
    "name": {
      "description": "The series name.",
      "type": "string"
    },
    "features": {
      "description": "Features that tell this series apart from others of the same owner and name.",
      "$ref": "common.json#/$defs/TimeSeriesFeatures"
    },
    "uri": {
      "description": "Locator of the series' array: its content hash.",
      "type": "string"
    },
    "data_hash": {
      "description": "Content hash of the series' array, 64 hexadecimal characters.",
      "type": "string"
    },
    "element_type": {
      "description": "What one timestep holds.",
      "$ref": "common.json#/$defs/ElementType"
    },
    "element_shape": {
      "description": "Shape of one timestep's element; empty for a scalar.",
      "type": "array",
      "items": {
        "type": "integer",
        "minimum": 0
      }
    },
    "array_shape": {
      "description": "Full shape of the stored array.",
      "type": "array",
      "items": {
        "type": "integer",
        "minimum": 0
      },
      "minItems": 1
    },
    "units": {
      "description": "Units of the values.",
      "type": "string"
    },
    "quantity_kind": {
      "description": "The kind of quantity the values measure.",
      "type": "string"
    },
    "unit_system": {
      "description": "The unit basis of the values.",
      "$ref": "../Core/common.json#/$defs/UnitSystem"
    },
    "time_reference": {
      "description": "How the series spells its instants.",
      "$ref": "common.json#/$defs/TimeReference"
    },
    "component_field": {
      "description": "The owner's field that the series feeds.",
      "type": "string"
    },
    "application_data": {
      "description": "Free text kept for the application, never parsed.",
      "type": "string"
    },
    "initial_timestamp": {
      "description": "The first instant, RFC 3339.",
      "type": "string",
      "format": "date-time"
    },
    "resolution": {
      "description": "The step between timesteps.",
      "$ref": "common.json#/$defs/Period"
    },
    "horizon": {
      "description": "The span of one forecast window.",
      "$ref": "common.json#/$defs/Period"
    },
    "interval": {
      "description": "The time between the starts of two forecast windows.",
      "$ref": "common.json#/$defs/Period"
    },
    "count": {
      "description": "The number of forecast windows.",
      "type": "integer",
      "minimum": 0
    }
  },
  "required": [
    "association_id",
    "owner_id",
    "owner_type",
    "owner_category",
    "time_series_type",
    "name",
    "features",
    "uri",
    "element_type",
    "element_shape",
    "initial_timestamp",
    "resolution",
    "horizon",
    "interval",
    "count"
  ]
})json";

// The Probabilistic row adds a required percentiles array. Its items need only be numbers, so
// integers pass as well. minItems 1 rejects [], giving "/percentiles: [] has less than 1 item". A
// string element at index 0 gives "/percentiles/0: ... is not of type \"number\"", the index being
// appended to the pointer by eval.
constexpr const char kDoc5[] = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "Probabilistic",
  "description": "A forecast with one set of windows per percentile.",
  "type": "object",
  "properties": {
    "association_id": {
      "description": "The catalogue's id of this association.",
      "type": "integer",
      "readOnly": true
    },
    "owner_id": {
      "description": "The id of the component or supplemental attribute that owns the series.",
      "type": "integer"
    },
    "owner_type": {
      "description": "The owner's type name.",
      "type": "string"
    },
    "owner_category": {
      "description": "Whether the owner is a component or a supplemental attribute.",
      "$ref": "common.json#/$defs/OwnerCategory"
    },
    "time_series_type": {
      "description": "The kind of series this row describes.",
      "type": "string",
      "const": "Probabilistic",
      "default": "Probabilistic"
    },
    "name": {
      "description": "The series name.",
      "type": "string"
    },
    "features": {
      "description": "Features that tell this series apart from others of the same owner and name.",
      "$ref": "common.json#/$defs/TimeSeriesFeatures"
    },
    "uri": {
      "description": "Locator of the series' array: its content hash.",
      "type": "string"
    },
    "data_hash": {
      "description": "Content hash of the series' array, 64 hexadecimal characters.",
      "type": "string"
    },
    "element_type": {
      "description": "What one timestep holds.",
      "$ref": "common.json#/$defs/ElementType"
    },
    "element_shape": {
      "description": "Shape of one timestep's element; empty for a scalar.",
      "type": "array",
      "items": {
        "type": "integer",
        "minimum": 0
      }
    },
    "array_shape": {
      "description": "Full shape of the stored array.",
      "type": "array",
      "items": {
        "type": "integer",
        "minimum": 0
      },
      "minItems": 1
    },
    "units": {
      "description": "Units of the values.",
      "type": "string"
    },
    "quantity_kind": {
      "description": "The kind of quantity the values measure.",
      "type": "string"
    },
    "unit_system": {
      "description": "The unit basis of the values.",
      "$ref": "../Core/common.json#/$defs/UnitSystem"
    },
    "time_reference": {
      "description": "How the series spells its instants.",
      "$ref": "common.json#/$defs/TimeReference"
    },
    "component_field": {
      "description": "The owner's field that the series feeds.",
      "type": "string"
    },
    "application_data": {
      "description": "Free text kept for the application, never parsed.",
      "type": "string"
    },
    "initial_timestamp": {
      "description": "The first instant, RFC 3339.",
      "type": "string",
      "format": "date-time"
    },
    "resolution": {
      "description": "The step between timesteps.",
      "$ref": "common.json#/$defs/Period"
    },
    "horizon": {
      "description": "The span of one forecast window.",
      "$ref": "common.json#/$defs/Period"
    },
    "interval": {
      "description": "The time between the starts of two forecast windows.",
      "$ref": "common.json#/$defs/Period"
    },
    "count": {
      "description": "The number of forecast windows.",
      "type": "integer",
      "minimum": 0
    },
    "percentiles": {
      "description": "The percentiles of a probabilistic forecast.",
      "type": "array",
      "items": {
        "type": "number"
      },
      "minItems": 1
    }
  },
  "required": [
    "association_id",
    "owner_id",
    "owner_type",
    "owner_category",
    "time_series_type",
    "name",
    "features",
    "uri",
    "element_type",
    "element_shape",
    "initial_timestamp",
    "resolution",
    "horizon",
    "interval",
    "count",
    "percentiles"
  ]
})json";

// The Scenarios row adds a required scenario_count whose minimum is 1, unlike the other counts. So
// 0 gives "/scenario_count: 0 is less than the minimum of 1", while 1.0 passes as a whole-number
// float.
constexpr const char kDoc6[] = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "Scenarios",
  "description": "A forecast with one set of windows per scenario.",
  "type": "object",
  "properties": {
    "association_id": {
      "description": "The catalogue's id of this association.",
      "type": "integer",
      "readOnly": true
    },
    "owner_id": {
      "description": "The id of the component or supplemental attribute that owns the series.",
      "type": "integer"
    },
    "owner_type": {
      "description": "The owner's type name.",
      "type": "string"
    },
    "owner_category": {
      "description": "Whether the owner is a component or a supplemental attribute.",
      "$ref": "common.json#/$defs/OwnerCategory"
    },
    "time_series_type": {
      "description": "The kind of series this row describes.",
      "type": "string",
      "const": "Scenarios",
      "default": "Scenarios"
    },
    "name": {
      "description": "The series name.",
      "type": "string"
    },
    "features": {
      "description": "Features that tell this series apart from others of the same owner and name.",
      "$ref": "common.json#/$defs/TimeSeriesFeatures"
    },
    "uri": {
      "description": "Locator of the series' array: its content hash.",
      "type": "string"
    },
    "data_hash": {
      "description": "Content hash of the series' array, 64 hexadecimal characters.",
      "type": "string"
    },
    "element_type": {
      "description": "What one timestep holds.",
      "$ref": "common.json#/$defs/ElementType"
    },
    "element_shape": {
      "description": "Shape of one timestep's element; empty for a scalar.",
      "type": "array",
      "items": {
        "type": "integer",
        "minimum": 0
      }
    },
    "array_shape": {
      "description": "Full shape of the stored array.",
      "type": "array",
      "items": {
        "type": "integer",
        "minimum": 0
      },
      "minItems": 1
    },
    "units": {
      "description": "Units of the values.",
      "type": "string"
    },
    "quantity_kind": {
      "description": "The kind of quantity the values measure.",
      "type": "string"
    },
    "unit_system": {
      "description": "The unit basis of the values.",
      "$ref": "../Core/common.json#/$defs/UnitSystem"
    },
    "time_reference": {
      "description": "How the series spells its instants.",
      "$ref": "common.json#/$defs/TimeReference"
    },
    "component_field": {
      "description": "The owner's field that the series feeds.",
      "type": "string"
    },
    "application_data": {
      "description": "Free text kept for the application, never parsed.",
      "type": "string"
    },
    "initial_timestamp": {
      "description": "The first instant, RFC 3339.",
      "type": "string",
      "format": "date-time"
    },
    "resolution": {
      "description": "The step between timesteps.",
      "$ref": "common.json#/$defs/Period"
    },
    "horizon": {
      "description": "The span of one forecast window.",
      "$ref": "common.json#/$defs/Period"
    },
    "interval": {
      "description": "The time between the starts of two forecast windows.",
      "$ref": "common.json#/$defs/Period"
    },
    "count": {
      "description": "The number of forecast windows.",
      "type": "integer",
      "minimum": 0
    },
    "scenario_count": {
      "description": "The number of scenarios.",
      "type": "integer",
      "minimum": 1
    }
  },
  "required": [
    "association_id",
    "owner_id",
    "owner_type",
    "owner_category",
    "time_series_type",
    "name",
    "features",
    "uri",
    "element_type",
    "element_shape",
    "initial_timestamp",
    "resolution",
    "horizon",
    "interval",
    "count",
    "scenario_count"
  ]
})json";

// At the top level it holds only annotations, so compiled as a root it accepts anything; its
// definitions are reached through "$ref" fragments. TimeSeriesFeatures'
// "#/$defs/TimeSeriesFeatureValue" has an empty path part, so it resolves within this document.
// With no properties, every feature value is additional and must match one anyOf branch; null
// fails. Under propertyNames, a feature named "units" matches the inner enum, so "not" fails at
// "/features" with the enum schema and "\"units\"" in the message. An OwnerCategory of "X" gives
// "\"X\" is not one of \"Component\" or \"SupplementalAttribute\"".
constexpr const char kDoc7[] = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "TimeSeriesCommon",
  "description": "Definitions shared by the time-series association documents.",
  "$defs": {
    "OwnerCategory": {
      "title": "OwnerCategory",
      "description": "Whether the owner of a series is a component or a supplemental attribute.",
      "type": "string",
      "enum": [
        "Component",
        "SupplementalAttribute"
      ]
    },
    "TimeSeriesFeatureValue": {
      "title": "TimeSeriesFeatureValue",
      "description": "One feature value: an integer, a number, a boolean or a string.",
      "anyOf": [
        {
          "type": "integer"
        },
        {
          "type": "number"
        },
        {
          "type": "boolean"
        },
        {
          "type": "string"
        }
      ]
    },
    "TimeSeriesFeatures": {
      "title": "TimeSeriesFeatures",
      "description": "Features that tell apart series of one owner and name; the names of the row's own fields are reserved.",
      "type": "object",
      "additionalProperties": {
        "$ref": "#/$defs/TimeSeriesFeatureValue"
      },
      "propertyNames": {
        "not": {
          "enum": [
            "application_data",
            "array_shape",
            "association_id",
            "component_field",
            "count",
            "data",
            "data_hash",
            "dtype",
            "element_shape",
            "element_type",
            "ext",
            "features",
            "horizon",
            "id",
            "initial_timestamp",
            "interval",
            "length",
            "name",
            "owner_category",
            "owner_id",
            "owner_type",
            "percentiles",
            "quantity_kind",
            "resolution",
            "scenario_count",
            "time_reference",
            "time_series_type",
            "timestamps",
            "timestamps_uri",
            "unit_system",
            "units",
            "uri"
          ]
        }
      }
    },
    "ElementType": {
      "title": "ElementType",
      "description": "What one timestep holds: a dtype name such as f64, tuple(N,dtype), linear_function, quadratic_function, piecewise_linear or piecewise_step.",
      "type": "string"
    },
    "TimeReference": {
      "title": "TimeReference",
      "description": "How the series spells its instants: utc, zoneless, a fixed offset such as -07:00, or a time-zone name.",
      "type": "string"
    },
    "Period": {
      "title": "Period",
      "description": "An ISO-8601 duration such as PT1H or P1M.",
      "type": "string"
    }
  }
})json";

// Holds only the UnitSystem definition, which the time-series documents reach through
// "../Core/common.json#/$defs/UnitSystem". A unit_system of "SI" fails with "\"SI\" is not one of
// \"COMPONENT_BASE\" or \"NATURAL_UNITS\"". A non-string fails both the type and enum checks,
// giving two messages at the same pointer.
constexpr const char kDoc8[] = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$defs": {
    "UnitSystem": {
      "title": "UnitSystem",
      "description": "The unit basis of the series' values.",
      "type": "string",
      "enum": [
        "COMPONENT_BASE",
        "NATURAL_UNITS"
      ]
    }
  }
})json";

// The supplemental-attribute row: four properties, all required, and no references. A row missing
// component_id gets ": \"component_id\" is a required property", whose pointer is empty because
// the failure is at the root. Extra keys pass, since no additionalProperties is given.
constexpr const char kDoc9[] = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "SupplementalAttributeAssociation",
  "description": "A supplemental attribute attached to a component.",
  "type": "object",
  "properties": {
    "component_id": {
      "description": "The component the attribute describes.",
      "type": "integer"
    },
    "component_type": {
      "description": "The component's type name.",
      "type": "string"
    },
    "attribute_id": {
      "description": "The supplemental attribute.",
      "type": "integer"
    },
    "attribute_type": {
      "description": "The attribute's type name.",
      "type": "string"
    }
  },
  "required": [
    "component_id",
    "component_type",
    "attribute_id",
    "attribute_type"
  ]
})json";

// These paths become the map keys, inserted in this order by build_parsed. They must equal what
// resolve_path produces from a referring document's path, e.g. "TimeSeries/common.json" and
// "Core/common.json". The two common.json files differ only by directory. A "$ref" naming a path
// absent here fails in retrieve with "no vendored schema at ...".
constexpr SchemaDocument kDocuments[] = {
    {"TimeSeries/TimeSeriesAssociation.json", kDoc0},
    {"TimeSeries/SingleTimeSeries.json", kDoc1},
    {"TimeSeries/NonSequentialTimeSeries.json", kDoc2},
    {"TimeSeries/Deterministic.json", kDoc3},
    {"TimeSeries/DeterministicSingleTimeSeries.json", kDoc4},
    {"TimeSeries/Probabilistic.json", kDoc5},
    {"TimeSeries/Scenarios.json", kDoc6},
    {"TimeSeries/common.json", kDoc7},
    {"Core/common.json", kDoc8},
    {"Core/Associations/SupplementalAttributeAssociation.json", kDoc9},
};

}  // namespace

// The array and the texts it points to have static storage, so the returned span stays valid for
// the whole process.
std::span<const SchemaDocument> documents() { return kDocuments; }

}  // namespace vellumar::openapi::schema
