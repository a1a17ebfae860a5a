// A scripted MCP server over stdio for the client tests: one JSON message
// per line. The first argument picks the behaviour:
//   normal    handshake, tools "echo" and "hang", answers pings
//   pages     120 tools in three pages of 40
//   garbage   non-JSON lines around every answer
//   exit      exits as soon as the handshake request arrives
//   requests  before answering the handshake, sends the client a ping and
//             an unknown request and reports the answers in `instructions`
//   revision  answers the handshake with a revision nobody speaks
//   silent    never answers the handshake
//   catalog   lists the tools of FAKE_MCP_TOOLS (a JSON array) and sends
//             FAKE_MCP_INSTRUCTIONS (when set) as its instructions
// "hang" never answers; "cancelled" tells which request ids the client
// cancelled so far; "crash" ends the server at once; "whoami" gives its
// arguments, working directory and environment as JSON; "reply" answers
// with its argument "result" as the whole tool result; "arguments" tells
// whether arguments came and what they were. When
// FAKE_MCP_STARTS names a file, the server appends its pid to it on start. Every line read is also written to stderr when
// FAKE_MCP_TRACE is set.
'use strict';
const mode = process.argv[2] || 'normal';
const readline = require('readline');
if (process.env.FAKE_MCP_STARTS) require('fs').appendFileSync(process.env.FAKE_MCP_STARTS, process.pid + '\n');
const cancelled = [];
const waiting = new Map();
let nextId = 1;

function send(msg) {
  if (mode === 'garbage') process.stdout.write('this is not JSON\n{"half":\n');
  process.stdout.write(JSON.stringify(msg) + '\n');
}

function ask(method) {
  const id = 'srv-' + nextId++;
  send({ jsonrpc: '2.0', id, method });
  return new Promise((resolve) => waiting.set(id, resolve));
}

function tool(name) {
  return { name, description: 'tool ' + name, inputSchema: { type: 'object', properties: { text: { type: 'string' } } } };
}

async function handle(msg) {
  if (msg.method === undefined) {
    const resolve = waiting.get(msg.id);
    if (resolve) { waiting.delete(msg.id); resolve(msg); }
    return;
  }
  if (msg.method === 'notifications/cancelled') { cancelled.push(msg.params.requestId); return; }
  if (msg.id === undefined) return;
  const reply = (result) => send({ jsonrpc: '2.0', id: msg.id, result });
  switch (msg.method) {
    case 'initialize': {
      if (mode === 'exit') process.exit(3);
      if (mode === 'silent') return;
      let instructions = process.env.FAKE_MCP_INSTRUCTIONS !== undefined ? process.env.FAKE_MCP_INSTRUCTIONS : 'fake server for ' + msg.params.clientInfo.name + ' ' + msg.params.clientInfo.version;
      if (mode === 'requests') {
        const pong = await ask('ping');
        const unknown = await ask('sampling/createMessage');
        instructions = 'ping:' + JSON.stringify(pong.result) + ' unknown:' + (unknown.error && unknown.error.code);
      }
      if (instructions === '') instructions = undefined;  // an empty FAKE_MCP_INSTRUCTIONS sends none
      const version = mode === 'revision' ? '1999-01-01' : msg.params.protocolVersion;
      return reply({ protocolVersion: version, capabilities: { tools: {} },
                     serverInfo: { name: 'fake', version: '1' }, instructions });
    }
    case 'ping': return reply({});
    case 'tools/list': {
      if (mode === 'catalog') return reply({ tools: JSON.parse(process.env.FAKE_MCP_TOOLS || '[]') });
      if (mode !== 'pages') return reply({ tools: [tool('echo'), tool('hang'), tool('cancelled')] });
      const page = msg.params && msg.params.cursor ? Number(msg.params.cursor) : 0;
      const tools = [];
      for (let i = page * 40; i < page * 40 + 40; ++i) tools.push(tool('t' + String(i).padStart(3, '0')));
      return reply(page < 2 ? { tools, nextCursor: String(page + 1) } : { tools });
    }
    case 'tools/call': {
      const name = msg.params.name;
      if (name === 'echo') return reply({ content: [{ type: 'text', text: 'Echo: ' + msg.params.arguments.text }] });
      if (name === 'crash') process.exit(1);
      if (name === 'reply') return reply(msg.params.arguments.result);
      if (name === 'arguments') {
        const given = Object.prototype.hasOwnProperty.call(msg.params, 'arguments');
        return reply({ content: [{ type: 'text', text: JSON.stringify({ given, value: given ? msg.params.arguments : null }) }] });
      }
      if (name === 'whoami') return reply({ content: [{ type: 'text', text: JSON.stringify({ args: process.argv.slice(3), cwd: process.cwd(), env: process.env }) }] });
      if (name === 'cancelled') return reply({ content: [{ type: 'text', text: JSON.stringify(cancelled) }] });
      if (name === 'hang') return send({ jsonrpc: '2.0', method: 'notifications/message', params: { level: 'info', data: 'hanging' } });
      return send({ jsonrpc: '2.0', id: msg.id, error: { code: -32602, message: 'Unknown tool: ' + name } });
    }
    default:
      return send({ jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: 'Method not found' } });
  }
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (process.env.FAKE_MCP_TRACE) process.stderr.write(line + '\n');
  handle(JSON.parse(line));
}).on('close', () => process.exit(0));
