// The gateway's status page: rows from /events, kept live, grouped by the
// first segment of the module's name, offline first. Read-only.
'use strict';
(() => {
  const rows = new Map(); // name -> {data, tr, cells}
  const groups = new Map(); // first segment -> {body, head}
  const table = document.getElementById('modules');
  const filter = document.getElementById('filter');
  const columns = ['name', 'status', 'address', 'type', 'serial', 'inputs', 'seen', 'rtt',
    'reconnects', 'dropped'];
  let gateway = null;
  let planned = false;
  let source = null;
  let lastOrder = ''; // the rows' order last laid out

  const segment = (name) => {
    const slash = name.indexOf('/');
    return slash < 0 ? name : name.slice(0, slash);
  };
  const ms = (s) => (s === null || s === undefined ? '–' : (s * 1000).toFixed(1) + ' ms');
  const when = (iso) => (iso ? new Date(iso).toLocaleString() : 'never');

  function newRow() {
    const tr = document.createElement('tr');
    const cells = {};
    for (const c of columns) {
      const td = document.createElement(c === 'name' ? 'th' : 'td');
      if (c === 'name') td.scope = 'row';
      td.className = c;
      if (c === 'reconnects' || c === 'dropped' || c === 'serial') td.classList.add('num');
      tr.appendChild(td);
      cells[c] = td;
    }
    return {tr, cells, data: null};
  }

  function statusText(m) {
    if (m.status === 'online') return 'online';
    if (m.unreachable && m.reason) return 'unreachable: ' + m.reason;
    if (m.reason) return 'offline: ' + m.reason;
    return 'offline';
  }

  function fill(entry) {
    const m = entry.data;
    const tr = entry.tr;
    tr.dataset.module = m.name;
    tr.dataset.status = m.status === 'online' ? 'online' : 'offline';
    if (m.status !== 'online' && m.reason) tr.dataset.reason = m.reason;
    else delete tr.dataset.reason;
    const c = entry.cells;
    c.name.textContent = m.name;
    c.status.textContent = statusText(m);
    c.address.textContent = m.address;
    c.type.textContent = m.type ? (m.version ? m.type + ' ' + m.version : m.type) : '–';
    c.serial.textContent = m.serial === null ? '–' : String(m.serial);
    c.inputs.textContent = m.inputs.map((v) => (v === null ? '·' : String(v))).join('');
    c.seen.textContent = m.status === 'online' ? 'now' : when(m.last_seen);
    c.rtt.textContent = ms(m.rtt_p50) + ' / ' + ms(m.rtt_p99);
    c.reconnects.textContent = String(m.reconnects);
    c.dropped.textContent = String(m.dropped);
    entry.text = [m.name, statusText(m), m.address, m.type, m.serial].join(' ').toLowerCase();
  }

  function group(name) {
    let g = groups.get(name);
    if (!g) {
      const body = document.createElement('tbody');
      body.dataset.group = name;
      const head = document.createElement('tr');
      head.className = 'group';
      const th = document.createElement('th');
      th.colSpan = columns.length;
      th.scope = 'rowgroup';
      head.appendChild(th);
      body.appendChild(head);
      g = {body, head: th, name};
      groups.set(name, g);
    }
    return g;
  }

  const offline = (entry) => entry.data.status !== 'online';
  const byStatusThenName = (a, b) =>
    offline(b) - offline(a) || (a.data.name < b.data.name ? -1 : a.data.name > b.data.name ? 1 : 0);

  function render() {
    planned = false;
    const wanted = filter.value.trim().toLowerCase();
    const members = new Map();
    for (const entry of rows.values()) {
      const name = segment(entry.data.name);
      if (!members.has(name)) members.set(name, []);
      members.get(name).push(entry);
    }
    for (const [name, g] of groups) {
      if (!members.has(name)) {
        g.body.remove();
        groups.delete(name);
      }
    }
    const order = [...members.entries()].map(([name, list]) => {
      list.sort(byStatusThenName);
      return {name, list, down: list.filter(offline).length};
    });
    order.sort((a, b) => (b.down > 0) - (a.down > 0) || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    // Rows are moved only when their order changed: on a large fleet most
    // events change a cell, not the order.
    const key = order.map((g) => g.list.map((e) => e.data.name).join('\n')).join('\n\n');
    const move = key !== lastOrder;
    lastOrder = key;
    let shown = 0;
    let online = 0;
    for (const {name, list, down} of order) {
      const g = group(name);
      if (move) table.appendChild(g.body);
      let visible = 0;
      for (const entry of list) {
        if (move) g.body.appendChild(entry.tr);
        const show = !wanted || entry.text.includes(wanted);
        entry.tr.hidden = !show;
        visible += show ? 1 : 0;
      }
      g.head.textContent = name + ' — ' + (list.length - down) + ' of ' + list.length + ' online';
      g.head.parentNode.hidden = visible === 0;
      shown += visible;
      online += list.length - down;
    }
    document.getElementById('empty').hidden = shown > 0 || rows.size === 0;
    document.getElementById('count').textContent =
      wanted ? shown + ' of ' + rows.size + ' shown' : '';
    showGateway(online);
  }

  function plan() {
    if (!planned) {
      planned = true;
      setTimeout(render, 50);
    }
  }

  // Another shard's address as its info gives it; a link only to a plain
  // numeric address and port, and to this page's host where it listens on
  // every address.
  function shardLink(http) {
    const m = /^(\[[0-9A-Fa-f:.]+\]|[0-9.]+):([0-9]{1,5})$/.exec(http || '');
    if (!m) return null;
    const any = m[1] === '0.0.0.0' || m[1] === '[::]';
    const host = any ? location.hostname : m[1];
    return 'http://' + (host.includes(':') && !host.startsWith('[') ? '[' + host + ']' : host) +
      ':' + m[2] + '/';
  }

  function showGateway(online) {
    if (!gateway) return;
    const parts = ['version ' + gateway.version,
      'broker ' + gateway.broker + (gateway.broker_connected ? ' (connected)' : ' (not connected)')];
    if (gateway.of) parts.push('shard ' + gateway.shard + ' of ' + gateway.of);
    parts.push(online + ' of ' + rows.size + ' modules online');
    document.getElementById('gateway').textContent = parts.join(' · ');
    const nav = document.getElementById('fleet');
    if (!gateway.of) {
      nav.hidden = true;
      return;
    }
    const known = new Map((gateway.fleet || []).map((s) => [s.shard, s]));
    const list = document.createElement('ul');
    for (let k = 1; k <= gateway.of; ++k) {
      const li = document.createElement('li');
      li.dataset.shard = String(k);
      if (k === gateway.shard) {
        li.textContent = 'shard ' + k + ' (this page): ' + online + ' of ' + rows.size + ' online';
        li.dataset.status = 'online';
      } else if (known.has(k)) {
        const s = known.get(k);
        li.dataset.status = s.status;
        const href = shardLink(s.http);
        const label = 'shard ' + k;
        if (href) {
          const a = document.createElement('a');
          a.href = href;
          a.textContent = label;
          li.appendChild(a);
        } else {
          li.appendChild(document.createTextNode(label));
        }
        li.appendChild(document.createTextNode(s.status === 'online'
          ? ': ' + s.online + ' of ' + s.modules + ' online' : ': offline'));
      } else {
        li.dataset.status = 'unknown';
        li.textContent = 'shard ' + k + ': not heard of';
      }
      list.appendChild(li);
    }
    nav.replaceChildren(list);
    nav.hidden = false;
  }

  function setLink(state, text) {
    const link = document.getElementById('link');
    link.dataset.state = state;
    link.textContent = text;
  }

  function connect() {
    source = new EventSource('events');
    source.onopen = () => setLink('live', 'live');
    source.addEventListener('reset', () => {
      for (const entry of rows.values()) entry.tr.remove();
      rows.clear();
      lastOrder = '';
      plan();
    });
    source.addEventListener('module', (e) => {
      const m = JSON.parse(e.data);
      let entry = rows.get(m.name);
      if (!entry) {
        entry = newRow();
        rows.set(m.name, entry);
      }
      entry.data = m;
      fill(entry);
      plan();
    });
    source.addEventListener('gateway', (e) => {
      gateway = JSON.parse(e.data);
      plan();
    });
    source.onerror = () => {
      setLink('lost', 'connection to the gateway lost; trying again');
      // The browser tries again by itself unless it gave up on the stream.
      if (source.readyState === EventSource.CLOSED) {
        source.close();
        setTimeout(connect, 2000);
      }
    };
  }

  filter.addEventListener('input', plan);
  connect();
})();
