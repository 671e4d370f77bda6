// The fake Discord is faithful to the real protocol: discord.js 14, a client
// library that talks to the real Discord every day, logs in to the fake,
// receives a dispatched message and sends messages back over REST, and the
// fake finds nothing to complain about in what it sent.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Client, Events, AttachmentBuilder, EmbedBuilder } from 'discord.js';
import { startFake } from '../lib/harness.mjs';

const BOT_INTENTS = 34435; // the bot's intents: GUILDS, GUILD_MEMBERS, GUILD_VOICE_STATES, GUILD_MESSAGES, GUILD_MESSAGE_REACTIONS, MESSAGE_CONTENT

function newClient(fake) {
  return new Client({
    intents: BOT_INTENTS,
    // The fake holds every client to what the bot does: name whom to ping.
    allowedMentions: { parse: [] },
    rest: { api: `${fake.baseUrl}/api`, version: '9', retries: 0 },
    ws: { version: 9, large_threshold: 250 },
  });
}

function once(client, event, timeoutMs = 10_000) {
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`timed out waiting for discord.js ${event}`)), timeoutMs);
    client.once(event, (...args) => {
      clearTimeout(t);
      resolve(args);
    });
  });
}

test('discord.js logs in, receives a message and sends messages', async () => {
  const fake = await startFake();
  const client = newClient(fake);
  try {
    const ready = once(client, Events.ClientReady);
    await client.login(fake.token);
    await ready;
    await fake.waitForReady();

    // Identify as a real library sends it.
    const ident = fake.identifies[0].d;
    assert.equal(ident.intents, BOT_INTENTS);
    assert.equal(ident.large_threshold, 250);
    assert.equal(fake.connections[0].query.v, '9');

    // The guild from GUILD_CREATE: counts, channels, roles.
    const guild = client.guilds.cache.get(fake.ids.guild);
    assert.ok(guild, 'guild cached from GUILD_CREATE');
    assert.equal(guild.memberCount, fake.model.memberCount());
    assert.equal(guild.channels.cache.get(fake.ids.general).name, 'genel');
    assert.ok(guild.roles.cache.has(fake.ids.staffRole1));
    // GUILD_CREATE members are partial: only the bot (no one is in voice).
    assert.deepEqual([...guild.members.cache.keys()], [fake.ids.botUser]);
    assert.equal(client.user.id, fake.ids.botUser);

    // A dispatched MESSAGE_CREATE reaches the library's handler.
    const got = once(client, Events.MessageCreate);
    const sent = fake.sendMessage({ content: 'merhaba dünya <@' + fake.ids.botUser + '>', authorId: fake.ids.member });
    const [msg] = await got;
    assert.equal(msg.id, sent.id);
    assert.equal(msg.content, sent.content);
    assert.equal(msg.author.id, fake.ids.member);
    assert.equal(msg.channelId, fake.ids.general);
    assert.ok(msg.mentions.users.has(fake.ids.botUser));
    assert.equal(msg.createdTimestamp, Date.parse(sent.timestamp));

    // Messages sent by the library over REST: text, embed + button, file.
    const channel = await client.channels.fetch(fake.ids.general);
    const reply = await channel.send({ content: 'Selam!', allowedMentions: { parse: [] } });
    assert.equal(reply.content, 'Selam!');
    assert.equal(reply.author.id, fake.ids.botUser);
    const embed = new EmbedBuilder().setTitle('Talep #1').setDescription('Açıklama').setColor(0xff0000).setTimestamp(new Date())
      .addFields({ name: 'Durum', value: 'Açık', inline: true }).setFooter({ text: 'Moderasyon' });
    const withEmbed = await channel.send({
      embeds: [embed],
      components: [{ type: 1, components: [{ type: 2, style: 3, label: 'Talep aç', custom_id: 'ticket_open', emoji: { name: '🎫' } }] }],
    });
    assert.equal(withEmbed.embeds[0].title, 'Talep #1');
    assert.equal(withEmbed.components[0].components[0].customId, 'ticket_open');
    const file = new AttachmentBuilder(Buffer.from('<html><body>döküm</body></html>'), { name: 'talep-1.html' });
    const withFile = await channel.send({ content: 'Döküm', files: [file] });
    assert.equal(withFile.attachments.first().name, 'talep-1.html');

    const upload = await fake.waitForRequest((r) => r.method === 'POST' && r.multipart);
    assert.equal(upload.status, 200);
    const part = upload.multipart.find((p) => p.name === 'files[0]');
    assert.equal(part.filename, 'talep-1.html');
    assert.equal(part.data.toString(), '<html><body>döküm</body></html>');
    assert.equal(upload.json.content, 'Döküm');

    // The bot's own message comes back as MESSAGE_CREATE, like on Discord,
    // and reading the channel gives newest first.
    const history = await channel.messages.fetch({ limit: 3 });
    assert.deepEqual([...history.keys()], [withFile.id, withEmbed.id, reply.id]);

    // Errors come back the way discord.js expects them.
    await assert.rejects(client.channels.fetch('1'), (e) => e.code === 10003 && e.status === 404);

    // A resume after a dropped connection: discord.js resumes and gets the
    // events it missed.
    const resumed = fake.waitForResumed(15_000);
    fake.dropConnection();
    const missed = once(client, Events.MessageCreate, 15_000);
    fake.sendMessage({ content: 'kaçırılan mesaj' });
    await resumed;
    const [late] = await missed;
    assert.equal(late.content, 'kaçırılan mesaj');
    assert.equal(fake.resumes.at(-1).d.session_id, fake.identifies[0] && fake.session.id);
    assert.equal(fake.resumes.at(-1).path, '/resume-gateway');
  } finally {
    await client.destroy();
    await fake.close();
  }
  fake.assertNoViolations();
});

test('discord.js recovers from the fake\'s scripted gateway failures as from Discord\'s', async () => {
  const fake = await startFake({ heartbeatInterval: 2000 });
  const client = newClient(fake);
  const seen = [];
  client.on(Events.MessageCreate, (m) => seen.push(m.content));
  try {
    await client.login(fake.token);
    await fake.waitForReady();
    // Each failure, then a message that must arrive over the recovered session.
    const cases = [
      ['op 7 -> resume', () => fake.sendReconnect(), () => fake.waitForResumed(10_000, 1)],
      ['close 4000 -> resume', () => fake.closeSession(4000), () => fake.waitForResumed(10_000, 2)],
      ['op 9 false -> identify', () => fake.sendInvalidSession(false), () => fake.waitForReady(10_000, 2)],
      ['missed ACK -> zombie close, resume', () => fake.stopAcking(), () => fake.waitForResumed(15_000, 3)],
    ];
    for (const [name, fail, recovered] of cases) {
      fail();
      await recovered();
      fake.resumeAcking();
      const arrived = once(client, Events.MessageCreate);
      fake.sendMessage({ content: name });
      await arrived;
      assert.equal(seen.at(-1), name);
    }
    assert.equal(fake.identifies.length, 2);
    // The zombie connection was closed by the client with a code that keeps the session.
    assert.notEqual(fake.clientCloses.at(-1).code, 1000);
  } finally {
    await client.destroy();
    await fake.close();
  }
  fake.assertNoViolations();
});
