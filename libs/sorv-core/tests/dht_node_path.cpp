// The tool's path lives in this one small source: as a definition on the
// presence tests it made them miss the compiler cache in every fresh clone.
const char* dht_node_binary_path();

const char* dht_node_binary_path() { return DHT_NODE_BINARY; }
