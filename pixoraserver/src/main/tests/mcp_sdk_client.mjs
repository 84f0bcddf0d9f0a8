// The official MCP SDK's Client against the library server's /mcp endpoint over its
// streamable HTTP transport, the bearer token in an Authorization header.
// Usage: node mcp_sdk_client.mjs URL TOKEN read|write
// Prints one line per step; fails (exit 1) when the SDK refuses anything.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, token, mode] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
// The server keeps no event stream; the SDK reports its refused GET here, which is no fault.
transport.onerror = () => {};
const client = new Client({ name: 'pixora-e2e', version: '1.0.0' });
await client.connect(transport);
console.log(`server ${client.getServerVersion().name} ${client.getServerVersion().version}`);
console.log(`capabilities ${JSON.stringify(client.getServerCapabilities())}`);

const { tools } = await client.listTools();
console.log(`tools ${tools.map((t) => t.name).join(',')}`);

const text = (r) => r.content.map((c) => c.text).join('');
const call = async (name, args) => {
  const r = await client.callTool({ name, arguments: args });
  // A value that is not an object travels in the text block only.
  const value = r.isError ? text(r) : (r.structuredContent ?? JSON.parse(text(r)));
  console.log(`${name} ${r.isError ? 'error' : 'ok'} ${JSON.stringify(value)}`);
  return r;
};

const search = await call('search_photos', { text: 'beach', kind: 'photo', limit: 50 });
const ids = search.structuredContent.items.map((i) => i.id);
await call('list_albums', {});
await call('get_photo_info', { id: ids[0] });
if (mode === 'write') {
  const created = await call('create_album', { title: 'From the SDK' });
  await call('add_to_album', { album_id: created.structuredContent.album_id, item_id: ids[0] });
  await call('list_albums', {});
} else {
  await call('create_album', { title: 'refused' });
}
await client.close();
