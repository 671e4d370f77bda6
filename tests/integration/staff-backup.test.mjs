// !sunucuyedekle: the fake's guild backed up as JSON, sent to the channel
// and written to backups/ beside the configuration, compared with the
// fake's state; no secret in it.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setup, waitFor, postsTo } from './bot_support.mjs';
import { REFUSAL } from './mod_support.mjs';

describe('server backup', { concurrency: true }, () => {
  test('the owner gets the guild as JSON that matches the fake; nobody else does', async (t) => {
    const { fake, db, bot } = await setup(t, {
      beforeStart: async (_db, f) => {
        // Overwrites and slow mode worth backing up.
        const log = f.model.channels.get(f.ids.log);
        log.permission_overwrites = [
          { id: f.ids.guild, type: 0, allow: '0', deny: '1024' },
          { id: f.ids.staffRole1, type: 0, allow: '3072', deny: '0' },
          { id: f.ids.staff, type: 1, allow: '0', deny: '2048' },
        ];
        f.model.channels.get(f.ids.general).rate_limit_per_user = 15;
      },
    });
    const ch = fake.ids.general;

    for (const who of [fake.ids.member, fake.ids.staff]) {
      const since = performance.now();
      fake.sendMessage({ authorId: who, content: '!sunucuyedekle', channelId: ch });
      const [post] = await waitFor(() => postsTo(fake, ch, since).length && postsTo(fake, ch, since));
      assert.equal(post.json.content, REFUSAL);
    }

    const since = performance.now();
    fake.sendMessage({ authorId: fake.ids.owner, content: '!sunucuyedekle', channelId: ch });
    const [post] = await waitFor(() => postsTo(fake, ch, since).length && postsTo(fake, ch, since), { what: 'the backup' });
    assert.deepEqual(post.multipart.map((p) => p.name), ['payload_json', 'files[0]']);
    const file = post.multipart[1];
    assert.match(file.filename, /^sunucu-yedek-\d{8}-\d{6}\.json$/);
    assert.equal(file.contentType, 'application/json');
    const text = file.data.toString('utf8');
    assert.ok(!text.includes(fake.token), 'no token');
    assert.ok(!text.includes('mysql://'), 'no database address');
    const backup = JSON.parse(text);

    // The copy on disk is the same file.
    const onDisk = path.join(bot.cwd, 'backups', file.filename);
    assert.equal(fs.readFileSync(onDisk, 'utf8'), text);
    const embed = post.json.embeds[0];
    assert.equal(embed.title, '💾 Sunucu Yedeği');

    assert.equal(backup.format, 'muhafiz-sunucu-yedegi');
    assert.equal(backup.version, 1);
    assert.deepEqual(backup.guild, { id: fake.ids.guild, name: fake.model.guild.name, ownerId: fake.model.guild.owner_id });

    // Roles: every role of the fake, top first, with its fields.
    const roles = [...fake.model.roles.values()].sort((a, b) => b.position - a.position || (BigInt(a.id) < BigInt(b.id) ? -1 : 1));
    assert.deepEqual(backup.roles, roles.map((r) => ({
      id: r.id, name: r.name, position: r.position, color: r.color, hoist: r.hoist, mentionable: r.mentionable,
      managed: r.managed, permissions: String(r.permissions), everyone: r.id === fake.ids.guild,
    })));

    // Categories and channels, by position, with overwrites, topics and slow mode.
    const all = [...fake.model.channels.values()].sort((a, b) => a.position - b.position || (BigInt(a.id) < BigInt(b.id) ? -1 : 1));
    const overwrites = (c) => c.permission_overwrites.map((o) => ({
      id: o.id, type: o.type === 1 ? 'member' : 'role', allow: String(o.allow), deny: String(o.deny),
    }));
    assert.deepEqual(backup.categories, all.filter((c) => c.type === 4).map((c) => ({
      id: c.id, name: c.name, position: c.position, permissionOverwrites: overwrites(c),
    })));
    assert.deepEqual(backup.channels, all.filter((c) => c.type !== 4).map((c) => ({
      id: c.id, name: c.name, type: c.type, parentId: c.parent_id ?? null, position: c.position, topic: c.topic ?? null,
      nsfw: c.nsfw ?? false, rateLimitPerUser: c.rate_limit_per_user ?? 0, bitrate: c.bitrate ?? 0,
      userLimit: c.user_limit ?? 0, permissionOverwrites: overwrites(c),
    })));
    assert.equal(backup.channels.find((c) => c.id === fake.ids.general).rateLimitPerUser, 15);
    assert.equal(backup.channels.find((c) => c.id === fake.ids.log).permissionOverwrites.length, 3);

    // The settings that are not secrets, as configured.
    assert.equal(backup.settings.ownerId, fake.ids.owner);
    assert.equal(backup.settings.siteAddress, 'muhafiz.example.org');
    assert.deepEqual(backup.settings.authorizedRoleIds, [fake.ids.staffRole1, fake.ids.staffRole2]);
    assert.equal(backup.settings.token, undefined);
    assert.equal(backup.settings.databaseDSN, undefined);
    assert.equal(embed.fields.find((f) => f.name === 'Sunucudaki kopya').value, '`backups/' + file.filename + '`');
    fake.assertNoViolations();
    void db;
  });
});
